#pragma once
// HTTP/2 frames and HPACK written by hand, byte for byte: a hostile client sends exactly what a
// case asks, and nothing on the client's side enforces the server's limits.

#include "h2_client/bytes.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace qm_test {

enum class FrameType : std::uint8_t {
    data = 0,
    headers = 1,
    rst_stream = 3,
    settings = 4,
    ping = 6,
    goaway = 7,
    window_update = 8
};

namespace frame_flags {
inline constexpr std::uint8_t end_stream = 0x1;
inline constexpr std::uint8_t ack = 0x1;
inline constexpr std::uint8_t end_headers = 0x4;
}  // namespace frame_flags

inline constexpr std::uint16_t settings_max_concurrent_streams = 3;
inline constexpr std::uint16_t settings_initial_window_size = 4;
inline constexpr std::uint16_t settings_max_header_list_size = 6;
inline constexpr std::uint32_t refused_stream = 7;  // error codes
inline constexpr std::uint32_t cancel = 8;

inline constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t frame_header_bytes = 9;

Bytes frame(FrameType type, std::uint8_t flags, std::uint32_t stream_id, std::span<const std::uint8_t> payload = {});

// Big-endian 32-bit values, as frame payloads carry them.
void append_u32(Bytes& out, std::uint32_t value);
std::uint32_t read_u32(std::span<const std::uint8_t> bytes);

// HPACK integers and strings (never Huffman-coded).
void hpack_integer(Bytes& out, std::uint8_t first_bits, int prefix_bits, std::uint64_t value);
void hpack_string(Bytes& out, std::string_view text);
// The header block of a gRPC POST to `path`: static-table references and literals only, so the
// server's header table is left as it was.
Bytes grpc_request_headers(std::string_view path);

}  // namespace qm_test
