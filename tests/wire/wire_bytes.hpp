/*
 * Builds protobuf wire data from small pieces that each return their own byte vector, so that
 * tests can nest and join them freely. Nothing checks that the result is well formed, which lets a
 * test spell out encodings a serializer would not produce.
 */
#pragma once
// Hand-made wire bytes for the codec tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm_test {

using Bytes = std::vector<std::uint8_t>;

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte: 300
// becomes 0xAC 0x02. Zero still gives one byte.
inline Bytes varint(std::uint64_t value)
{
    Bytes out;
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

inline Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

inline Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

inline Bytes key(std::uint32_t field_number, std::uint32_t wire_type)
{
    // The wire type fills the low three bits and is not masked, so a value above 7 would spill
    // into the field number.
    return varint((std::uint64_t{field_number} << 3) | wire_type);
}

inline Bytes length_delimited(std::uint32_t field_number, const Bytes& payload)
{
    return join({key(field_number, 2), varint(payload.size()), payload});
}

// `depth` groups of field 2 nested inside each other, with `inner` in the innermost one.
inline Bytes nested_groups(std::size_t depth, const Bytes& inner = {})
{
    // Wire types 3 and 4 open and close a group. Depth 3 without `inner` gives 0x13 three times,
    // then 0x14 three times.
    const Bytes start = key(2, 3);
    const Bytes end = key(2, 4);
    Bytes out;
    for (std::size_t level = 0; level < depth; ++level) {
        out.insert(out.end(), start.begin(), start.end());
    }
    out.insert(out.end(), inner.begin(), inner.end());
    for (std::size_t level = 0; level < depth; ++level) {
        out.insert(out.end(), end.begin(), end.end());
    }
    return out;
}

inline std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline Bytes from_string(const std::string& bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace qm_test
