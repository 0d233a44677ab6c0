#pragma once
// Request decoders. On failure the error is the description that follows
// "failed to decode Protobuf message: ", e.g. "BlockRequest.hours_back: invalid wire type: ...".

#include "wire/messages.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace quillmarsh::api::wire {

struct DecodeError {
    std::string description;
};

template <typename Message>
using Decoded = std::variant<Message, DecodeError>;

Decoded<ClientRequest> decode_client_request(std::span<const std::uint8_t> bytes);
Decoded<TopRequest> decode_top_request(std::span<const std::uint8_t> bytes);
Decoded<OverRequest> decode_over_request(std::span<const std::uint8_t> bytes);
Decoded<BlockRequest> decode_block_request(std::span<const std::uint8_t> bytes);

}  // namespace quillmarsh::api::wire
