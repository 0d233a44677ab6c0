#pragma once
// IP networks (address/prefix) and socket addresses (ip:port, [ipv6]:port) as the configuration names them.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::util {

using IpNetwork = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

struct SocketAddress {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Both throw ConfigError with the parser's description of what is wrong.
IpNetwork parse_ip_network(std::string_view text);          // "10.0.0.0/8", "fd00::/8"; a bare address is rejected
SocketAddress parse_socket_address(std::string_view text);  // "127.0.0.1:1997", "[::1]:1997"

std::string to_string(const IpNetwork& network);
std::string to_string(const SocketAddress& address);

}  // namespace quillmarsh::util
