// Address parsing with Asio's own parsers; only the "ip:port" split is ours.

#include "quillmarsh/util/net_address.hpp"

#include "quillmarsh/util/config_error.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <charconv>

namespace quillmarsh::util {
namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// `whole` serves only the error message, which quotes the full address and not just the port.
std::uint16_t parse_port(std::string_view text, std::string_view whole)
{
    std::uint16_t port = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, port);
    // from_chars stops at the first character that is no digit, so "80x" is caught by `stop`
    // falling short of `end`. The 16-bit type sets the upper limit: "65535" passes and "65536"
    // gives a range error.
    if (text.empty() || error != std::errc{} || stop != end)
        throw ConfigError("invalid socket address " + in_quotes(whole) + ": the port must be a number from 0 to 65535");
    return port;
}

}  // namespace

// A colon decides the family, since it occurs in IPv6 text and never in IPv4. The error_code
// overloads keep Asio from throwing, so that a failure of either family ends in the one
// ConfigError below.
IpNetwork parse_ip_network(std::string_view text)
{
    const std::string owned(text);
    boost::system::error_code error;
    if (owned.find(':') == std::string::npos) {
        auto v4 = boost::asio::ip::make_network_v4(owned, error);
        if (!error)
            return v4;
    } else {
        auto v6 = boost::asio::ip::make_network_v6(owned, error);
        if (!error)
            return v6;
    }
    throw ConfigError("invalid IP network " + in_quotes(text) + ": expected address/prefix-length");
}

SocketAddress parse_socket_address(std::string_view text)
{
    boost::system::error_code error;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close != std::string_view::npos) {
            // In "[::1]:80" `close` is 4, so the address is the three characters from 1, "::1",
            // and the port starts at 6, "80".
            auto v6 = boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), error);
            if (!error)
                return {v6, parse_port(text.substr(close + 2), text)};
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        // Only IPv4 goes unbracketed: in "::1:80" the port could not be told from the address.
        auto v4 = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
        // A bad address falls through to the general message at the end, while a good address with
        // a bad port gets the more exact one from parse_port.
        if (!error)
            return {v4, parse_port(text.substr(colon + 1), text)};
    }
    throw ConfigError("invalid socket address " + in_quotes(text) + ": expected ip:port or [ipv6]:port");
}

std::string to_string(const IpNetwork& network)
{
    return std::visit([](const auto& n) { return n.to_string(); }, network);
}

std::string to_string(const SocketAddress& address)
{
    // Appended piece by piece: GCC 12 warns (-Wrestrict) on a literal prepended to a temporary.
    std::string text;
    if (address.address.is_v6()) {
        text += '[';
        text += address.address.to_string();
        text += ']';
    } else {
        text += address.address.to_string();
    }
    text += ':';
    text += std::to_string(address.port);
    return text;
}

}  // namespace quillmarsh::util
