#include "wire/wire_reader.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace quillmarsh::api::wire {

std::uint64_t WireReader::read_varint()
{
    const std::size_t limit = std::min(max_varint_size, remaining());
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < limit; ++index) {
        const std::uint8_t byte = bytes_[position_ + index];
        value |= std::uint64_t{byte & 0x7FU} << (7 * index);
        if (byte < 0x80) {
            // The tenth byte carries bit 63 only; anything more does not fit 64 bits.
            if (index == max_varint_size - 1 && byte > 1) {
                break;
            }
            position_ += index + 1;
            return value;
        }
    }
    throw WireError("invalid varint");
}

FieldKey WireReader::read_key()
{
    const std::uint64_t key = read_varint();
    if (key > std::numeric_limits<std::uint32_t>::max()) {
        throw WireError("invalid key value: " + std::to_string(key));
    }
    const std::uint64_t wire_type = key & 7U;
    if (wire_type > static_cast<std::uint64_t>(WireType::ThirtyTwoBit)) {
        throw WireError("invalid wire type value: " + std::to_string(wire_type));
    }
    const auto field_number = static_cast<std::uint32_t>(key >> 3);
    if (field_number == 0) {
        throw WireError("invalid tag value: 0");
    }
    return {field_number, static_cast<WireType>(wire_type)};
}

std::span<const std::uint8_t> WireReader::read_length_delimited()
{
    const std::size_t length = read_length();
    const auto payload = bytes_.subspan(position_, length);
    position_ += length;
    return payload;
}

std::size_t WireReader::read_length()
{
    const std::uint64_t length = read_varint();
    if (length > remaining()) {
        throw WireError("buffer underflow");
    }
    return static_cast<std::size_t>(length);
}

void WireReader::advance(std::uint64_t count)
{
    if (count > remaining()) {
        throw WireError("buffer underflow");
    }
    position_ += static_cast<std::size_t>(count);
}

void WireReader::skip_field(FieldKey key, int nesting_budget)
{
    if (nesting_budget == 0) {
        throw WireError("recursion limit reached");
    }
    switch (key.wire_type) {
        case WireType::Varint: read_varint(); return;
        case WireType::SixtyFourBit: advance(8); return;
        case WireType::ThirtyTwoBit: advance(4); return;
        case WireType::LengthDelimited: advance(read_length()); return;
        case WireType::StartGroup: skip_group(key.field_number, nesting_budget); return;
        case WireType::EndGroup: break;
    }
    throw WireError("unexpected end group tag");
}

// A group ends at the EndGroup key of its own field number; the fields inside sit one level deeper.
void WireReader::skip_group(std::uint32_t field_number, int nesting_budget)
{
    for (;;) {
        const FieldKey inner = read_key();
        if (inner.wire_type == WireType::EndGroup) {
            if (inner.field_number != field_number) {
                throw WireError("unexpected end group tag");
            }
            return;
        }
        skip_field(inner, nesting_budget - 1);
    }
}

}  // namespace quillmarsh::api::wire
