#pragma once
// Strict UTF-8 validation: shortest forms only, no surrogates, nothing above U+10FFFF.

#include <cstdint>
#include <span>

namespace quillmarsh::api::wire {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace quillmarsh::api::wire
