/*
 * Encodes the service's request messages by hand as protobuf fields and puts the gRPC prefix in
 * front of each.
 */
#include "h2_client/grpc_messages.hpp"

namespace qm_test {
namespace {

void append_varint(Bytes& out, std::uint64_t value)
{
    // Seven bits go out at a time, lowest first, with the high bit set on all but the last byte:
    // 300 becomes 0xac 0x02.
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

Bytes grpc_frame(std::span<const std::uint8_t> message, std::uint8_t flag)
{
    const auto length = static_cast<std::uint32_t>(message.size());
    Bytes out{flag, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes get_request(std::string_view client_ip)
{
    Bytes message{0x0a};  // field 1, length-delimited
    append_varint(message, client_ip.size());
    message.insert(message.end(), client_ip.begin(), client_ip.end());
    return grpc_frame(message);
}

Bytes top_request(std::int32_t max_results)
{
    Bytes message{0x08};  // field 1, varint
    // Sign-extending to 64 bits first is what makes -1 take ten bytes; a direct cast to 32 bits
    // would give five.
    append_varint(message, static_cast<std::uint64_t>(static_cast<std::int64_t>(max_results)));
    return grpc_frame(message);
}

}  // namespace qm_test
