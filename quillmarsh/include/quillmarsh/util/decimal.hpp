#pragma once
// Unsigned decimal texts as the configuration file and the store write them.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmarsh::util {

// One or more decimal digits and nothing else, within 64 bits: "2.5", "-3", "+1" and "" give nothing.
inline std::optional<std::uint64_t> parse_digits(std::string_view text)
{
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The same with an optional leading "+".
inline std::optional<std::uint64_t> parse_plus_digits(std::string_view text)
{
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    return parse_digits(text);
}

}  // namespace quillmarsh::util
