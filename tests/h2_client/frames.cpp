/*
 * Turns frame fields and header texts into the exact bytes that go on the wire. Frames are a
 * 9-byte header followed by the payload, and header blocks are built from the integer and string
 * writers below. Nothing is checked against the protocol, so a caller can produce frames that a
 * well-behaved client would not send.
 */
#include "h2_client/frames.hpp"

namespace qm_test {

Bytes frame(FrameType type, std::uint8_t flags, std::uint32_t stream_id, std::span<const std::uint8_t> payload)
{
    Bytes out;
    out.reserve(frame_header_bytes + payload.size());
    const auto length = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(flags);
    // The top bit of the stream number is reserved in HTTP/2 and is sent as zero.
    append_u32(out, stream_id & 0x7fffffffu);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void append_u32(Bytes& out, std::uint32_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Needs at least four bytes; the span is not checked.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16
           | static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

void hpack_integer(Bytes& out, std::uint8_t first_bits, int prefix_bits, std::uint64_t value)
{
    // Values below `limit` fit in the prefix. With 4 bits the limit is 15, so 31 is written as 15
    // in the prefix and then 16, giving 0x0f 0x10. A value equal to the limit still needs a
    // following zero byte.
    const std::uint64_t limit = (1u << prefix_bits) - 1;
    if (value < limit) {
        out.push_back(static_cast<std::uint8_t>(first_bits | value));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(first_bits | limit));
    value -= limit;
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void hpack_string(Bytes& out, std::string_view text)
{
    hpack_integer(out, 0x00, 7, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

Bytes grpc_request_headers(std::string_view path)
{
    Bytes block;
    block.push_back(0x83);             // :method POST
    block.push_back(0x86);             // :scheme http
    hpack_integer(block, 0x00, 4, 4);  // :path, literal not indexed
    hpack_string(block, path);
    hpack_integer(block, 0x00, 4, 1);  // :authority
    hpack_string(block, "127.0.0.1:20051");
    hpack_integer(block, 0x00, 4, 31);  // content-type
    hpack_string(block, "application/grpc");
    block.push_back(0x00);  // te, literal name
    hpack_string(block, "te");
    hpack_string(block, "trailers");
    return block;
}

}  // namespace qm_test
