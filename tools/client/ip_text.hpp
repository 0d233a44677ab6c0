#pragma once
// Whether a text is an IP address. The server takes any text as a client and answers an all-zero
// report for one it does not know, so the client notes a text that cannot be an address.

#include <string>

namespace quillmarsh::client {

// An IPv4 address in dotted form or an IPv6 address in any of its text forms.
bool is_ip_address(const std::string& text);

}  // namespace quillmarsh::client
