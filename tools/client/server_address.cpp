#include "server_address.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace quillmarsh::client {
namespace {

constexpr const char* server_port = "20051";
constexpr std::size_t longest_name = 253;
constexpr std::size_t longest_label = 63;

std::vector<std::string_view> labels_of(std::string_view host)
{
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            return labels;
        }
        start = dot + 1;
    }
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Four numbers 0 to 255 without leading zeros, which some resolvers would read as octal.
bool is_dotted_ipv4(const std::vector<std::string_view>& labels)
{
    if (labels.size() != 4) {
        return false;
    }
    return std::all_of(labels.begin(), labels.end(), [](std::string_view part) {
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        int value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        return value <= 255;
    });
}

bool is_name_label(std::string_view label)
{
    if (label.empty() || label.size() > longest_label || label.front() == '-' || label.back() == '-') {
        return false;
    }
    return std::all_of(label.begin(), label.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

std::optional<std::string> port_problem(std::string_view port)
{
    if (port.empty()) {
        return "no port after the colon";
    }
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (!all_digits(port) || end != port.data() + port.size() || error != std::errc{} || value < 1 || value > 65535) {
        return "port " + std::string(port) + " is not in the range 1 to 65535";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> host_problem(std::string_view host)
{
    if (host.empty()) {
        return "no host";
    }
    if (host.find("://") != std::string_view::npos) {
        return "a URL: give HOST[:PORT] without a scheme";
    }
    if (host.find_first_of(":[]") != std::string_view::npos) {
        return "the server listens on IPv4 only: give an IPv4 address or a host name";
    }
    const auto labels = labels_of(host);
    if (all_digits(labels.back())) {
        if (is_dotted_ipv4(labels)) {
            return std::nullopt;
        }
        return "an IPv4 address is four numbers 0 to 255, without leading zeros";
    }
    if (host.size() > longest_name || !std::all_of(labels.begin(), labels.end(), is_name_label)) {
        return "a host name is letters, digits and hyphens in labels of 1 to 63 separated by dots";
    }
    return std::nullopt;
}

std::optional<std::string> server_address_problem(std::string_view server)
{
    std::string quoted(1, '"');
    quoted.append(server).append(1, '"');
    // One colon separates the port; more belong to an IPv6 address or a URL, which host_problem names.
    const auto colon = server.find(':');
    const bool has_port = colon != std::string_view::npos && server.find(':', colon + 1) == std::string_view::npos
                          && server.find("://") == std::string_view::npos;
    const auto host = has_port ? server.substr(0, colon) : server;
    if (const auto problem = host_problem(host)) {
        return "not a host or address: " + quoted + " (" + *problem + ")";
    }
    if (has_port) {
        if (const auto problem = port_problem(server.substr(colon + 1))) {
            return "not a host and port: " + quoted + " (" + *problem + ")";
        }
    }
    return std::nullopt;
}

std::string with_default_port(const std::string& server)
{
    return server.find(':') == std::string::npos ? server + ":" + server_port : server;
}

}  // namespace quillmarsh::client
