#pragma once
// A listener's address as the server's listeners take it: "ip:port", an IPv6 address bracketed
// ("[::1]:0"), read as the configuration reads socket addresses; and the listening itself, the same
// for the gRPC port and the metrics port.

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace quillmarsh::api::server {

// Throws std::system_error (invalid_argument) with the parser's description.
boost::asio::ip::tcp::endpoint parse_listen_address(std::string_view address);

// Opens `acceptor` listening at `address` (address reused). Throws std::system_error "listening on
// ADDRESS" and leaves the acceptor closed when the address cannot be had.
void listen_at(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address, int backlog);

}  // namespace quillmarsh::api::server
