#pragma once
// Response encoders: compute the exact length first, then write in one pass into a buffer of that size.

#include "wire/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmarsh::api::wire {

std::size_t encoded_size(const SingleClientResponse& message);
std::size_t encoded_size(const MultiClientResponse& message);
std::size_t encoded_size(const BlockQueryResult& message);

// `out` must be exactly encoded_size(message) bytes long; otherwise std::length_error is thrown
// and nothing is written outside `out`. Map entries come in no particular order.
void encode_into(const SingleClientResponse& message, std::span<std::uint8_t> out);
void encode_into(const MultiClientResponse& message, std::span<std::uint8_t> out);
void encode_into(const BlockQueryResult& message, std::span<std::uint8_t> out);

}  // namespace quillmarsh::api::wire
