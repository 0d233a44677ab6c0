#pragma once
// The Protocol Buffers wire format as far as the trafficstats messages need it: wire types, field
// keys and varint lengths, shared by the decoders and the encoders.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmarsh::api::wire {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

// The names that appear in decode errors.
constexpr std::string_view wire_type_name(WireType type)
{
    switch (type) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "unknown";
}

struct FieldKey {
    std::uint32_t field_number = 0;
    WireType wire_type = WireType::Varint;
};

// Every field number of the trafficstats responses is below 16, so each tag takes one byte.
constexpr std::uint8_t tag_byte(std::uint32_t field_number, WireType type)
{
    return static_cast<std::uint8_t>((field_number << 3) | static_cast<std::uint32_t>(type));
}

inline constexpr std::size_t max_varint_size = 10;

constexpr std::size_t varint_size(std::uint64_t value)
{
    return (static_cast<std::size_t>(std::bit_width(value | 1U)) + 6) / 7;
}

}  // namespace quillmarsh::api::wire
