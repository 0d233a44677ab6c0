#pragma once
// The --server text as a gRPC target: the server always listens on port 20051, so a bare host
// means that port rather than the library's own default (443).

#include <string>

namespace quillmarsh::client {

// "localhost" becomes "localhost:20051", "2001:db8::1" and "[2001:db8::1]" become
// "[2001:db8::1]:20051"; a text with a port, or a gRPC target with a scheme ("dns:///",
// "unix:", "ipv4:"), is left as it is.
std::string with_default_port(const std::string& server);

}  // namespace quillmarsh::client
