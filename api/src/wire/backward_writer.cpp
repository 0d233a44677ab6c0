#include "wire/backward_writer.hpp"

#include <cstring>
#include <stdexcept>

namespace quillmarsh::api::wire {

// A buffer that does not match the encoded size is a caller's bug; fail loudly, write nothing
// outside the buffer.
std::uint8_t* BackwardWriter::claim(std::size_t count)
{
    if (count > front_) {
        throw std::length_error("encode buffer is smaller than the encoded message");
    }
    front_ -= count;
    return out_.data() + front_;
}

void BackwardWriter::byte(std::uint8_t value) { *claim(1) = value; }

void BackwardWriter::varint(std::uint64_t value)
{
    std::uint8_t* cursor = claim(varint_size(value));
    while (value >= 0x80) {
        *cursor++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *cursor = static_cast<std::uint8_t>(value);
}

void BackwardWriter::bytes(std::string_view data)
{
    if (!data.empty()) {
        std::memcpy(claim(data.size()), data.data(), data.size());
    }
}

void BackwardWriter::length_delimited_header(std::uint32_t field_number, std::size_t start)
{
    varint(written() - start);
    tag(field_number, WireType::LengthDelimited);
}

void BackwardWriter::finish() const
{
    if (front_ != 0) {
        throw std::length_error("encode buffer is larger than the encoded message");
    }
}

}  // namespace quillmarsh::api::wire
