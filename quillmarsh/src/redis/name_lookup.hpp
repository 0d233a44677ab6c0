#pragma once
// A host name looked up for a connection, in a way the call's cancellation always ends at once.
// The system's resolver cannot be interrupted (getaddrinfo runs to its own timeouts, seconds with
// a DNS server that does not answer), so a cancelled lookup is left to finish in the background,
// holding only its own small state, while the call goes on at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmarsh::redis {

// The endpoints of `host`; throws boost::system::system_error when the lookup fails, and
// operation_aborted at once when the awaiting coroutine is cancelled.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> look_up(boost::asio::any_io_executor executor,
                                                                            std::string host, std::uint16_t port);

}  // namespace quillmarsh::redis
