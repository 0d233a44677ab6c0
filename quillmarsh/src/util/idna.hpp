#pragma once
// "Domain to ASCII" of the WHATWG URL standard: UTS #46 processing by ICU, with the options the
// standard sets. ICU stays behind this header.

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::util::whatwg {

// Maps, normalises and validates a percent-decoded domain (UTF-8) and gives its ASCII form, labels
// in punycode where they are not ASCII ("bücher" gives "xn--bcher-kva"). "xn--" labels are decoded
// and checked like any other. Gives nothing, with `why` set, for a domain UTS #46 refuses and for
// an empty result. `why` never quotes the domain.
std::optional<std::string> domain_to_ascii(std::string_view domain, std::string& why);

}  // namespace quillmarsh::util::whatwg
