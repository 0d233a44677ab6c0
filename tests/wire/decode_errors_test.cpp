// Malformed requests and the exact description each gets (what follows
// "failed to decode Protobuf message: " in the status message).
//
// Which failure a malformed input gives:
//
//   input                                                          description
//   -------------------------------------------------------------  ----------------------------------
//   a varint (key, value or length) cut off by the end of the      invalid varint
//   input, including no byte at all where one is due
//   a varint longer than 10 bytes, or whose 10th byte is above 1   invalid varint
//   (it does not fit 64 bits)
//   a length, or a fixed 4/8-byte value, that runs past the end    buffer underflow
//   of the input
//   a varint inside a packed run that ends beyond the run's end    delimited length exceeded
//   (packed varints are read like any other varint and then
//   checked against the run's end, so one cut off by the end of
//   the input is "invalid varint")
//   an unknown group that is never closed                          invalid varint (its next key is missing)
//   EndGroup outside a group, or closing another field's group     unexpected end group tag
//   a field inside more than 99 unknown groups, i.e. a group       recursion limit reached
//   nested 101 deep or anything but EndGroup inside the 100th
//   key above 4294967295, then wire type 6 or 7, then field 0      invalid key value: N / invalid wire type
//   (checked in that order)                                        value: N / invalid tag value: 0
//   a defined field with a wire type it cannot have                invalid wire type: X (expected Y)
//
// "Message.field: " precedes every failure that arises while a defined field's value is read; a
// failure in a key or in an unknown field has no context.

#include "proto_mirror.hpp"
#include "wire_bytes.hpp"

#include "wire/decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace quillmarsh::api::wire {
namespace {

using namespace qm_test;

enum class Request { Client, Top, Over, Block };

template <typename Message>
std::optional<std::string> failure_of(const Decoded<Message>& decoded)
{
    if (const auto* error = std::get_if<DecodeError>(&decoded)) {
        return error->description;
    }
    return std::nullopt;
}

std::optional<std::string> decode_failure(Request request, const Bytes& bytes)
{
    switch (request) {
        case Request::Client: return failure_of(decode_client_request(bytes));
        case Request::Top: return failure_of(decode_top_request(bytes));
        case Request::Over: return failure_of(decode_over_request(bytes));
        case Request::Block: return failure_of(decode_block_request(bytes));
    }
    return std::nullopt;
}

template <typename Proto>
bool protobuf_parses(const Bytes& bytes)
{
    const google::protobuf::LogSilencer quiet;  // it logs every string that is not UTF-8
    Proto message;
    return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

bool protobuf_accepts(Request request, const Bytes& bytes)
{
    switch (request) {
        case Request::Client: return protobuf_parses<trafficstats::ClientRequest>(bytes);
        case Request::Top: return protobuf_parses<trafficstats::TopRequest>(bytes);
        case Request::Over: return protobuf_parses<trafficstats::OverRequest>(bytes);
        case Request::Block: return protobuf_parses<trafficstats::BlockRequest>(bytes);
    }
    return false;
}

enum class Protobuf { Rejects, Accepts };

struct ErrorCase {
    std::string name;
    Request request;
    Bytes bytes;
    std::string description;
    // libprotobuf refuses the same inputs except where its rules differ: it skips a defined field
    // that arrives with the wrong wire type, drops the bits of a varint beyond 64, and keeps only
    // the low 32 bits of a key (which it reads as at most five bytes).
    Protobuf protobuf = Protobuf::Rejects;
};

void expect_failure(const ErrorCase& row)
{
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_failure(row.request, row.bytes), row.description);
    EXPECT_EQ(protobuf_accepts(row.request, row.bytes), row.protobuf == Protobuf::Accepts);
}

const Bytes eleven_byte_varint = join({repeat(0xFF, 10), Bytes{0x01}});
const Bytes varint_beyond_64_bits = join({repeat(0xFF, 9), Bytes{0x02}});

TEST(DecodeErrors, KeysFailWithoutContext)
{
    const ErrorCase rows[] = {
        {"field number 0", Request::Top, Bytes{0x00}, "invalid tag value: 0"},
        {"field number 0 after a good field", Request::Top, Bytes{0x08, 0x01, 0x00}, "invalid tag value: 0"},
        {"wire type 6", Request::Top, key(1, 6), "invalid wire type value: 6"},
        {"wire type 7", Request::Block, key(17, 7), "invalid wire type value: 7"},
        {"wire type checked before field number", Request::Top, Bytes{0x07}, "invalid wire type value: 7"},
        {"key just above 32 bits", Request::Over, varint(0x1'0000'0000), "invalid key value: 4294967296"},
        {"largest 32-bit key has wire type 7", Request::Over, varint(0xFFFF'FFFF), "invalid wire type value: 7"},
        {"key above 32 bits whose low half is a valid key", Request::Client, join({varint(0x1'0000'0010), varint(1)}),
         "invalid key value: 4294967312", Protobuf::Accepts},
        {"64-bit key", Request::Client, varint(std::numeric_limits<std::uint64_t>::max()),
         "invalid key value: 18446744073709551615"},
        {"key cut off", Request::Client, Bytes{0x80}, "invalid varint"},
        {"key longer than ten bytes", Request::Client, eleven_byte_varint, "invalid varint"},
        {"key beyond 64 bits", Request::Client, varint_beyond_64_bits, "invalid varint"},
    };
    for (const auto& row : rows) {
        expect_failure(row);
    }
}

TEST(DecodeErrors, UnknownFieldsFailWithoutContext)
{
    const ErrorCase rows[] = {
        {"varint cut off", Request::Top, join({key(2, 0), Bytes{0xFF}}), "invalid varint"},
        {"varint missing", Request::Block, key(2, 0), "invalid varint"},
        {"fixed64 short", Request::Top, join({key(2, 1), repeat(0, 7)}), "buffer underflow"},
        {"fixed32 short", Request::Over, join({key(2, 5), repeat(0, 3)}), "buffer underflow"},
        {"length past the end", Request::Block, join({key(2, 2), varint(5), text("abcd")}), "buffer underflow"},
        {"huge length", Request::Client, join({key(2, 2), varint(std::numeric_limits<std::uint64_t>::max())}),
         "buffer underflow"},
        {"length cut off", Request::Client, join({key(2, 2), Bytes{0x80}}), "invalid varint"},
        {"end group outside a group", Request::Top, key(2, 4), "unexpected end group tag"},
        {"group closed by another field", Request::Block, join({key(2, 3), key(3, 4)}), "unexpected end group tag"},
        {"group never closed", Request::Top, join({key(2, 3), key(1, 0), varint(1)}), "invalid varint"},
        {"malformed key inside a group", Request::Top, join({key(2, 3), Bytes{0x00}}), "invalid tag value: 0"},
        {"field 1 inside an unknown group is still unknown", Request::Top,
         join({key(2, 3), key(1, 2), varint(3), Bytes{1}}), "buffer underflow"},
    };
    for (const auto& row : rows) {
        expect_failure(row);
    }
}

TEST(DecodeErrors, DefinedFieldsFailWithTheirContext)
{
    const ErrorCase rows[] = {
        {"client_ip as Varint", Request::Client, join({key(1, 0), varint(1)}),
         "ClientRequest.client_ip: invalid wire type: Varint (expected LengthDelimited)", Protobuf::Accepts},
        {"client_ip as SixtyFourBit", Request::Client, join({key(1, 1), repeat(0, 8)}),
         "ClientRequest.client_ip: invalid wire type: SixtyFourBit (expected LengthDelimited)", Protobuf::Accepts},
        {"client_ip as StartGroup", Request::Client, join({key(1, 3), key(1, 4)}),
         "ClientRequest.client_ip: invalid wire type: StartGroup (expected LengthDelimited)", Protobuf::Accepts},
        {"client_ip as EndGroup", Request::Client, key(1, 4),
         "ClientRequest.client_ip: invalid wire type: EndGroup (expected LengthDelimited)"},
        {"client_ip as ThirtyTwoBit", Request::Client, join({key(1, 5), repeat(0, 4)}),
         "ClientRequest.client_ip: invalid wire type: ThirtyTwoBit (expected LengthDelimited)", Protobuf::Accepts},
        {"client_ip length past the end", Request::Client, join({key(1, 2), varint(3), text("ab")}),
         "ClientRequest.client_ip: buffer underflow"},
        {"client_ip length missing", Request::Client, key(1, 2), "ClientRequest.client_ip: invalid varint"},
        {"client_ip not UTF-8", Request::Client, length_delimited(1, Bytes{'1', 0xC3, 0x28}),
         "ClientRequest.client_ip: invalid string value: data is not UTF-8 encoded"},
        {"client_ip surrogate", Request::Client, length_delimited(1, Bytes{0xED, 0xA0, 0x80}),
         "ClientRequest.client_ip: invalid string value: data is not UTF-8 encoded"},

        {"max_results as LengthDelimited", Request::Top, length_delimited(1, {}),
         "TopRequest.max_results: invalid wire type: LengthDelimited (expected Varint)", Protobuf::Accepts},
        {"max_results value missing", Request::Top, key(1, 0), "TopRequest.max_results: invalid varint"},
        {"max_results cut off after a good value", Request::Top, join({key(1, 0), varint(1), key(1, 0), Bytes{0x80}}),
         "TopRequest.max_results: invalid varint"},
        {"max_results longer than ten bytes", Request::Top, join({key(1, 0), eleven_byte_varint}),
         "TopRequest.max_results: invalid varint"},
        {"max_results beyond 64 bits", Request::Top, join({key(1, 0), varint_beyond_64_bits}),
         "TopRequest.max_results: invalid varint", Protobuf::Accepts},

        {"over as ThirtyTwoBit", Request::Over, join({key(1, 5), repeat(0, 4)}),
         "OverRequest.over: invalid wire type: ThirtyTwoBit (expected Varint)", Protobuf::Accepts},
        {"over value cut off", Request::Over, join({key(1, 0), Bytes{0x81, 0x82}}), "OverRequest.over: invalid varint"},

        {"type_filter as SixtyFourBit", Request::Block, join({key(1, 1), repeat(0, 8)}),
         "BlockRequest.type_filter: invalid wire type: SixtyFourBit (expected Varint)", Protobuf::Accepts},
        {"type_filter unpacked value missing", Request::Block, key(1, 0), "BlockRequest.type_filter: invalid varint"},
        {"packed run past the end", Request::Block, join({key(1, 2), varint(3), Bytes{1}}),
         "BlockRequest.type_filter: buffer underflow"},
        {"packed varint running beyond its run", Request::Block, join({key(1, 2), varint(1), Bytes{0x80, 0x01}}),
         "BlockRequest.type_filter: delimited length exceeded"},
        {"packed varint cut off by the end", Request::Block, join({key(1, 2), varint(2), Bytes{0x01, 0x80}}),
         "BlockRequest.type_filter: invalid varint"},
        {"packed varint longer than ten bytes", Request::Block, length_delimited(1, eleven_byte_varint),
         "BlockRequest.type_filter: invalid varint"},

        {"hours_back as LengthDelimited", Request::Block, length_delimited(17, {}),
         "BlockRequest.hours_back: invalid wire type: LengthDelimited (expected Varint)", Protobuf::Accepts},
        {"hours_back value missing", Request::Block, key(17, 0), "BlockRequest.hours_back: invalid varint"},
    };
    for (const auto& row : rows) {
        expect_failure(row);
    }
}

TEST(DecodeErrors, UnknownGroupsNestAtMostOneHundredDeep)
{
    struct Case {
        std::string name;
        Bytes bytes;
        std::optional<std::string> failure;
    };
    const Bytes a_field = join({key(1, 0), varint(1)});
    const Case rows[] = {
        {"100 empty groups", nested_groups(100), std::nullopt},
        {"101 empty groups", nested_groups(101), "recursion limit reached"},
        {"a field inside 99 groups", nested_groups(99, a_field), std::nullopt},
        {"a field inside 100 groups", nested_groups(100, a_field), "recursion limit reached"},
        {"deeply nested input far beyond the limit", nested_groups(100'000), "recursion limit reached"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_failure(Request::Top, join({row.bytes, key(1, 0), varint(5)})), row.failure);
    }
}

}  // namespace
}  // namespace quillmarsh::api::wire
