#pragma once
// The 5-byte prefix of every gRPC message on the wire: a flag byte (1: compressed) and the message
// length, 32 bits big-endian. The one place that reads and writes it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmarsh::api::rpc {

inline constexpr std::size_t message_prefix_bytes = 5;

struct MessagePrefix {
    std::uint8_t flag = 0;
    std::uint32_t length = 0;
};

inline MessagePrefix read_message_prefix(std::span<const std::uint8_t, message_prefix_bytes> bytes)
{
    return {bytes[0], (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 8)
                          | std::uint32_t{bytes[4]}};
}

inline void write_message_prefix(std::span<std::uint8_t, message_prefix_bytes> out, MessagePrefix prefix)
{
    out[0] = prefix.flag;
    out[1] = static_cast<std::uint8_t>(prefix.length >> 24);
    out[2] = static_cast<std::uint8_t>(prefix.length >> 16);
    out[3] = static_cast<std::uint8_t>(prefix.length >> 8);
    out[4] = static_cast<std::uint8_t>(prefix.length);
}

}  // namespace quillmarsh::api::rpc
