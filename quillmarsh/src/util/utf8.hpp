#pragma once
// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <string_view>

namespace quillmarsh::util {

bool is_valid_utf8(std::string_view text);

}  // namespace quillmarsh::util
