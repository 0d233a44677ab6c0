#pragma once
// Reads the wire format forward from a received buffer without copying it. Every malformed input
// throws WireError with the description the client will see.

#include "wire/wire_error.hpp"
#include "wire/wire_format.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmarsh::api::wire {

// Groups of fields that a message does not define are skipped recursively; this bounds the depth.
inline constexpr int group_nesting_limit = 100;

class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    bool at_end() const noexcept { return position_ == bytes_.size(); }

    // A varint of at most 10 bytes whose value fits 64 bits.
    std::uint64_t read_varint();

    FieldKey read_key();

    // The payload of a length-delimited field whose key has just been read.
    std::span<const std::uint8_t> read_length_delimited();

    // Reads the packed varints of a length-delimited field whose key has just been read, handing
    // each to `on_value`. A varint is read like any other and must end inside the run.
    template <typename OnValue>
    void read_packed_varints(OnValue&& on_value);

    // Skips the value of a field that the message does not define, whatever its wire type.
    void skip_field(FieldKey key) { skip_field(key, group_nesting_limit); }

private:
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }
    std::size_t read_length();
    void advance(std::uint64_t count);
    void skip_field(FieldKey key, int nesting_budget);
    void skip_group(std::uint32_t field_number, int nesting_budget);

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

template <typename OnValue>
void WireReader::read_packed_varints(OnValue&& on_value)
{
    const std::size_t length = read_length();
    const std::size_t end = position_ + length;
    while (position_ < end) {
        on_value(read_varint());
    }
    if (position_ != end) {
        throw WireError("delimited length exceeded");
    }
}

}  // namespace quillmarsh::api::wire
