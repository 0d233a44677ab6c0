#pragma once
// gRPC request messages as the client sends them: each in its 5-byte prefix (compression flag,
// big-endian length), written here rather than with the server's code so that tests check the
// server's framing against an independent one.

#include "h2_client/bytes.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace qm_test {

// The length-prefixed frame of `message`; a flag other than 0 claims compression.
Bytes grpc_frame(std::span<const std::uint8_t> message, std::uint8_t flag = 0);

// Framed requests of the service, encoded field by field: `get` for a client, `top` for a count
// (a negative one takes ten bytes, as protobuf writes an int32).
Bytes get_request(std::string_view client_ip);
Bytes top_request(std::int32_t max_results);

}  // namespace qm_test
