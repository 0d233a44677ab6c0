// The four request decoders against libprotobuf on the same bytes. Both must accept or both
// refuse, and accepted messages must hold the same values, except where our decoder is stricter on
// purpose (see tests/wire/decode_errors_test.cpp): it refuses a defined field sent with the wrong
// wire type, which libprotobuf skips, a varint beyond 64 bits, whose extra bits libprotobuf drops,
// and a key beyond 32 bits, which libprotobuf truncates to 32. One way round it is laxer: a key is
// a varint of up to ten bytes, where libprotobuf refuses one longer than five (zero-padded).

#include "fuzz_input.hpp"
#include "wire/proto_mirror.hpp"

#include "wire/decode.hpp"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace {

using qm_test::from_proto;
using quillmarsh::api::wire::Decoded;
using quillmarsh::api::wire::DecodeError;

// Nine bytes with the continuation bit, then a last byte of 2 to 0x7F: a varint of 10 bytes
// whose value needs more than 64 bits. Anywhere in the input is enough to excuse a refusal, so
// this oracle is loose only for inputs that hold one.
bool holds_varint_beyond_64_bits(std::span<const std::uint8_t> bytes)
{
    std::size_t continued = 0;
    for (const std::uint8_t byte : bytes) {
        if (byte >= 0x80) {
            ++continued;
            continue;
        }
        if (continued >= 9 && byte >= 2)
            return true;
        continued = 0;
    }
    return false;
}

// Five bytes with the continuation bit and a sixth that ends the varint: a varint of more than five
// bytes, which libprotobuf refuses as a key. Loose in the same way as the check above.
bool holds_varint_beyond_five_bytes(std::span<const std::uint8_t> bytes)
{
    std::size_t continued = 0;
    for (const std::uint8_t byte : bytes) {
        if (byte >= 0x80) {
            ++continued;
            continue;
        }
        if (continued >= 5)
            return true;
        continued = 0;
    }
    return false;
}

// libprotobuf accepts what we refuse only for the three documented reasons.
bool refusal_is_documented(const DecodeError& error, std::span<const std::uint8_t> bytes)
{
    const std::string_view description = error.description;
    if (description.find(": invalid wire type: ") != std::string_view::npos)
        return true;
    if (description.starts_with("invalid key value: "))
        return true;
    return description.ends_with("invalid varint") && holds_varint_beyond_64_bits(bytes);
}

template <typename Proto, typename Message>
void compare(std::span<const std::uint8_t> bytes, Decoded<Message> (*decode)(std::span<const std::uint8_t>))
{
    const Decoded<Message> ours = decode(bytes);
    Proto reference;
    const bool reference_accepts = reference.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    if (const auto* message = std::get_if<Message>(&ours)) {
        QM_FUZZ_CHECK(reference_accepts || holds_varint_beyond_five_bytes(bytes));
        if (!reference_accepts)
            return;
        QM_FUZZ_CHECK(from_proto(reference) == *message);
        return;
    }
    const auto& error = std::get<DecodeError>(ours);
    QM_FUZZ_CHECK(!error.description.empty());
    if (reference_accepts)
        QM_FUZZ_CHECK(refusal_is_documented(error, bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const google::protobuf::LogSilencer quiet;  // libprotobuf logs every string that is not UTF-8
    const std::span<const std::uint8_t> bytes(data, size);
    namespace wire = quillmarsh::api::wire;
    compare<trafficstats::ClientRequest>(bytes, wire::decode_client_request);
    compare<trafficstats::TopRequest>(bytes, wire::decode_top_request);
    compare<trafficstats::OverRequest>(bytes, wire::decode_over_request);
    compare<trafficstats::BlockRequest>(bytes, wire::decode_block_request);
    return 0;
}
