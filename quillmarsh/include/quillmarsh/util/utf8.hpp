#pragma once
// Strict UTF-8 check: shortest forms only, no surrogates, nothing above U+10FFFF. Standard library
// only, so the wire codec shares it with the command line and the store replies.

#include <string_view>

namespace quillmarsh::util {

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace quillmarsh::util
