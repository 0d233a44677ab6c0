#pragma once
// A listener's address as the server's listeners take it: "ip:port", an IPv6 address bracketed
// ("[::1]:0"), read as the configuration reads socket addresses.

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace quillmarsh::api::server {

// Throws std::system_error (invalid_argument) with the parser's description.
boost::asio::ip::tcp::endpoint parse_listen_address(std::string_view address);

}  // namespace quillmarsh::api::server
