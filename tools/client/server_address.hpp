#pragma once
// The --server text: HOST[:PORT], where HOST is an IPv4 address or a host name (the server listens
// on IPv4 only) and PORT is 1 to 65535; a bare host means the server's fixed port 20051 rather than
// the library's own default (443).

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::client {

// Why `host` is neither a dotted IPv4 address (four numbers 0 to 255) nor a host name (labels of
// letters, digits and hyphens): a short reason, or nothing when it is one of them.
std::optional<std::string> host_problem(std::string_view host);

// What is wrong with a --server text, as one line naming the text and the rule it breaks, or
// nothing when it is HOST[:PORT] as above.
std::optional<std::string> server_address_problem(std::string_view server);

// A valid --server text as a gRPC target: "localhost" becomes "localhost:20051", a text with a
// port is kept.
std::string with_default_port(const std::string& server);

}  // namespace quillmarsh::client
