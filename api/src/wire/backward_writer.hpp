#pragma once
// Writes the wire format from the end of a buffer towards its front. Written this way, a nested
// message's length is known (bytes written since its start) when its length prefix is due, so no
// size is computed twice. Fields therefore go in reverse: last field first, last element first.

#include "wire/wire_format.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillmarsh::api::wire {

class BackwardWriter {
public:
    explicit BackwardWriter(std::span<std::uint8_t> out) noexcept : out_(out), front_(out.size()) {}

    // Bytes written so far: the tail of the buffer.
    std::size_t written() const noexcept { return out_.size() - front_; }

    void varint(std::uint64_t value);
    void tag(std::uint32_t field_number, WireType type) { byte(tag_byte(field_number, type)); }
    void bytes(std::string_view data);

    // The length prefix and tag of a length-delimited field whose payload began at `start`
    // (the value of written() before the payload).
    void length_delimited_header(std::uint32_t field_number, std::size_t start);

    // Throws unless the message filled the buffer exactly.
    void finish() const;

private:
    void byte(std::uint8_t value);
    std::uint8_t* claim(std::size_t count);

    std::span<std::uint8_t> out_;
    std::size_t front_;
};

}  // namespace quillmarsh::api::wire
