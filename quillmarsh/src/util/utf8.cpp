#include "quillmarsh/util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillmarsh::util {
namespace {

struct SequenceRule {
    std::size_t length;        // bytes in the sequence, 0 for a byte that cannot start one
    std::uint8_t second_low;   // the second byte's range narrows to exclude overlongs, surrogates
    std::uint8_t second_high;  // and code points above U+10FFFF
};

constexpr SequenceRule rule_for_lead(std::uint8_t lead) noexcept
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2, 0x80, 0xBF};
    if (lead == 0xE0)
        return {3, 0xA0, 0xBF};
    if (lead == 0xED)
        return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3, 0x80, 0xBF};
    if (lead == 0xF0)
        return {4, 0x90, 0xBF};
    if (lead == 0xF4)
        return {4, 0x80, 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

constexpr bool is_continuation(std::uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

// Most texts (store members, arguments, client addresses) are plain ASCII: eight bytes at a time
// while no high bit is set.
std::size_t ascii_prefix(const std::uint8_t* bytes, std::size_t size) noexcept
{
    std::size_t index = 0;
    while (size - index >= 8) {
        std::uint64_t block;
        std::memcpy(&block, bytes + index, sizeof block);
        if ((block & 0x8080808080808080ULL) != 0) {
            break;
        }
        index += 8;
    }
    return index;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::size_t index = 0;
    while (index < size) {
        index += ascii_prefix(bytes + index, size - index);
        if (index == size) {
            break;
        }
        const std::uint8_t lead = bytes[index];
        if (lead < 0x80) {
            ++index;
            continue;
        }
        const SequenceRule rule = rule_for_lead(lead);
        if (rule.length == 0 || size - index < rule.length) {
            return false;
        }
        const std::uint8_t second = bytes[index + 1];
        if (second < rule.second_low || second > rule.second_high) {
            return false;
        }
        for (std::size_t next = 2; next < rule.length; ++next) {
            if (!is_continuation(bytes[index + next])) {
                return false;
            }
        }
        index += rule.length;
    }
    return true;
}

}  // namespace quillmarsh::util
