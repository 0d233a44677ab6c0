#pragma once
// The host parser of the WHATWG URL standard and the host serialisation.

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::util::whatwg {

// Parses the host text of a URL: "[...]" as an IPv6 address; for a special scheme a domain, which
// becomes an IPv4 address when it ends in a number; for any other scheme an opaque host. Gives the
// serialised host, or nothing with `why` set. `why` never quotes the input.
// Domains are percent-decoded and go to ASCII by UTS #46 (idna.hpp) before that.
std::optional<std::string> parse_host(std::string_view input, bool special, std::string& why);

// The "ends in a number" test that sends a domain to the IPv4 parser.
bool ends_in_a_number(std::string_view domain);

}  // namespace quillmarsh::util::whatwg
