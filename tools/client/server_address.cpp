#include "server_address.hpp"

#include <algorithm>

namespace quillmarsh::client {
namespace {

constexpr const char* server_port = "20051";

bool has_scheme(const std::string& server)
{
    for (const auto* scheme : {"dns:", "unix:", "unix-abstract:", "ipv4:", "ipv6:", "vsock:"}) {
        if (server.starts_with(scheme)) {
            return true;
        }
    }
    return server.find("://") != std::string::npos;
}

}  // namespace

std::string with_default_port(const std::string& server)
{
    if (server.empty() || has_scheme(server)) {
        return server;
    }
    if (server.front() == '[') {
        // "[v6]" has no port, "[v6]:port" has one.
        return server.back() == ']' ? server + ":" + server_port : server;
    }
    const auto colons = std::count(server.begin(), server.end(), ':');
    if (colons == 0) {
        return server + ":" + server_port;
    }
    // More than one colon without brackets is a bare IPv6 address.
    return colons == 1 ? server : "[" + server + "]:" + server_port;
}

}  // namespace quillmarsh::client
