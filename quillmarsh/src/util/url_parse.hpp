#pragma once

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::util {

// A URI parse standing in for the WHATWG URL rules: it needs a scheme, a port must fit in 16 bits,
// and the scheme is lower-cased. On failure `why` (when given) says what is wrong without quoting
// the text, which may hold a password.
std::optional<boost::urls::url> parse_url(std::string_view text, std::string* why = nullptr);

}  // namespace quillmarsh::util
