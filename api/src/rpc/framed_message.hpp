#pragma once
// One uncompressed response message behind its prefix, in the buffer it is sent from: the encoder
// writes straight into payload(), so a large answer is never copied to be framed.

#include "rpc/message_prefix.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmarsh::api::rpc {

class FramedMessage {
public:
    explicit FramedMessage(std::size_t length) : bytes_(message_prefix_bytes + length)
    {
        write_message_prefix(std::span(bytes_).first<message_prefix_bytes>(), {0, static_cast<std::uint32_t>(length)});
    }

    std::span<std::uint8_t> payload() { return std::span(bytes_).subspan(message_prefix_bytes); }

    std::vector<std::uint8_t> take_bytes() && { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace quillmarsh::api::rpc
