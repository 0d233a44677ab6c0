// Request decoding, cross-checked with libprotobuf: every input here is well formed, libprotobuf
// parses it to the expected values, and our decoders must agree.

#include "proto_mirror.hpp"
#include "wire_bytes.hpp"

#include "wire/decode.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

namespace quillmarsh::api::wire {
namespace {

using namespace qm_test;

// One row of a decoding table. `expected` serves twice: libprotobuf must parse `bytes` to it, and
// the decoder under test must return it.
template <typename Message>
struct DecodeCase {
    std::string name;
    Bytes bytes;
    Message expected;
};

// Callers name only `Proto`; the other two types are deduced from the arguments. A failed ASSERT
// leaves this helper but not the calling test, so the rows after a bad one still run, and the
// trace tells which row failed.
template <typename Proto, typename Message, typename Decoder>
void expect_decodes_like_protobuf(const DecodeCase<Message>& row, Decoder decode)
{
    SCOPED_TRACE(row.name);
    Proto reference;
    ASSERT_TRUE(reference.ParseFromArray(row.bytes.data(), static_cast<int>(row.bytes.size())));
    // The row is checked against libprotobuf before our decoder runs, so a mistake in the table is
    // reported as such and not as a decoder failure.
    ASSERT_EQ(from_proto(reference), row.expected) << "the row itself is wrong";

    const auto decoded = decode(row.bytes);
    // The streamed text is evaluated only when the assertion fails, so `std::get<DecodeError>`
    // does not throw on a successful decode.
    ASSERT_TRUE(std::holds_alternative<Message>(decoded)) << std::get<DecodeError>(decoded).description;
    EXPECT_EQ(std::get<Message>(decoded), row.expected);
}

template <typename Proto>
Bytes serialized(const Proto& message)
{
    return from_string(message.SerializeAsString());
}

Bytes serialized_client_request(const std::string& client_ip)
{
    trafficstats::ClientRequest message;
    message.set_client_ip(client_ip);
    return serialized(message);
}

Bytes serialized_top_request(std::int32_t max_results)
{
    trafficstats::TopRequest message;
    message.set_max_results(max_results);
    return serialized(message);
}

Bytes serialized_block_request(const std::vector<std::int32_t>& type_filter, std::uint32_t hours_back)
{
    trafficstats::BlockRequest message;
    for (const auto value : type_filter) {
        message.add_type_filter(value);
    }
    message.set_hours_back(hours_back);
    return serialized(message);
}

// One field of each wire type that none of the requests defines, a nested group included.
Bytes unknown_fields()
{
    // Field numbers 1 and 2 are reused inside group 6 on purpose. A decoder that read the group's
    // content instead of skipping it would take its varint 1 for a real field 1: 42 in the Top and
    // Over rows would become 1. The three inner groups also require start and end keys to be
    // matched by depth, and the last varint has the full ten bytes.
    return join({key(2, 0), varint(300), key(3, 1), repeat(0xAB, 8), length_delimited(4, text("zz")), key(5, 5),
                 repeat(0xCD, 4), key(6, 3), key(1, 0), varint(1), length_delimited(2, text("x")), nested_groups(3),
                 key(6, 4), key(9, 0), varint(std::numeric_limits<std::uint64_t>::max())});
}

// The largest key that is not refused: field 536870911 with wire type ThirtyTwoBit.
Bytes largest_unknown_key() { return join({varint(0xFFFFFFFD), repeat(0, 4)}); }

TEST(DecodeRequest, ClientRequestMatchesProtobuf)
{
    const std::string ip_v6 = "2001:db8::8a2e:370:7334";
    // Holds UTF-8 sequences of two, three and four bytes, with ASCII between them.
    const std::string non_ascii = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E";
    // The length is passed explicitly, because construction from a plain literal would stop at the
    // NUL and leave just "a".
    const std::string with_nul("a\0b", 3);
    const std::string long_text(300, 'x');  // length prefix of two bytes
    // Rows that the serializer can't produce are joined by hand: a present but empty string, a
    // repeated singular field, and unknown fields.
    const DecodeCase<ClientRequest> rows[] = {
        {"empty message", {}, {}},
        {"IPv4", serialized_client_request("10.0.0.1"), {"10.0.0.1"}},
        {"IPv6", serialized_client_request(ip_v6), {ip_v6}},
        {"multi-byte UTF-8", serialized_client_request(non_ascii), {non_ascii}},
        {"NUL is valid UTF-8", serialized_client_request(with_nul), {with_nul}},
        {"two-byte length", serialized_client_request(long_text), {long_text}},
        {"explicit empty string", length_delimited(1, {}), {""}},
        {"last occurrence wins",
         join({length_delimited(1, text("first")), length_delimited(1, text("second"))}),
         {"second"}},
        {"unknown fields before and after",
         join({unknown_fields(), length_delimited(1, text("10.0.0.1")), unknown_fields()}),
         {"10.0.0.1"}},
        {"largest unknown key", join({largest_unknown_key(), length_delimited(1, text("a"))}), {"a"}},
    };
    for (const auto& row : rows) {
        expect_decodes_like_protobuf<trafficstats::ClientRequest>(row, decode_client_request);
    }
}

// TopRequest and OverRequest have the same shape: one int32 as field 1.
struct Int32Case {
    std::string name;
    Bytes bytes;
    // Becomes the single member of both TopRequest and OverRequest, so one table tests both
    // decoders.
    std::int32_t expected;
};

TEST(DecodeRequest, TopAndOverRequestsMatchProtobuf)
{
    constexpr auto int_max = std::numeric_limits<std::int32_t>::max();
    constexpr auto int_min = std::numeric_limits<std::int32_t>::min();
    // An int32 takes the low 32 bits of its varint, read as two's complement. So 0x1'0000'0005
    // gives 5, and 0xFFFF'FFFF gives -1 although it has five bytes and not the ten that the
    // serializer writes.
    const Int32Case rows[] = {
        {"empty message", {}, 0},
        {"explicit zero", join({key(1, 0), varint(0)}), 0},
        {"one", serialized_top_request(1), 1},
        {"two-byte varint", serialized_top_request(300), 300},
        {"largest", serialized_top_request(int_max), int_max},
        {"minus one is ten bytes", serialized_top_request(-1), -1},
        {"smallest", serialized_top_request(int_min), int_min},
        {"wider than 32 bits keeps the low half", join({key(1, 0), varint(0x1'0000'0005)}), 5},
        {"five-byte unsigned form of -1", join({key(1, 0), varint(0xFFFF'FFFF)}), -1},
        {"last occurrence wins", join({key(1, 0), varint(7), key(1, 0), varint(9)}), 9},
        {"unknown fields around it", join({unknown_fields(), key(1, 0), varint(42), unknown_fields()}), 42},
        {"largest unknown key", join({largest_unknown_key(), key(1, 0), varint(3)}), 3},
    };
    // A negative int32 is sign-extended to 64 bits before it is written, and 64 bits at seven per
    // byte need ten bytes. This makes sure that the "minus one" row really feeds the long form to
    // the decoders.
    ASSERT_EQ(serialized_top_request(-1).size(), 11U) << "key and a ten-byte varint";
    for (const auto& row : rows) {
        expect_decodes_like_protobuf<trafficstats::TopRequest>(
            DecodeCase<TopRequest>{row.name, row.bytes, {row.expected}}, decode_top_request);
        expect_decodes_like_protobuf<trafficstats::OverRequest>(
            DecodeCase<OverRequest>{row.name, row.bytes, {row.expected}}, decode_over_request);
    }
}

TEST(DecodeRequest, BlockRequestMatchesProtobuf)
{
    constexpr auto uint_max = std::numeric_limits<std::uint32_t>::max();
    constexpr auto int_max = std::numeric_limits<std::int32_t>::max();
    const Bytes hours_back_key = key(17, 0);
    // Field 17 with wire type 0 is 17 * 8 = 136, which no longer fits in seven bits. The
    // hours_back rows therefore also test keys of two bytes.
    ASSERT_EQ(hours_back_key, (Bytes{0x88, 0x01}));
    // The two fields follow different rules when they occur again: type_filter appends, whether
    // its values come packed or one by one, while hours_back keeps the last value. In the last row
    // the varint 1 inside the skipped groups must not be appended, or the filter would hold more
    // than {1, 2}.
    const DecodeCase<BlockRequest> rows[] = {
        {"empty message", {}, {}},
        {"packed filter and hours", serialized_block_request({0, 1}, 24), {{0, 1}, 24}},
        {"negative and large values",
         serialized_block_request({-1, 7, int_max}, uint_max),
         {{-1, 7, int_max}, uint_max}},
        {"unpacked filter", join({key(1, 0), varint(0), key(1, 0), varint(1)}), {{0, 1}, 0}},
        {"packed filter by hand", length_delimited(1, Bytes{0, 1}), {{0, 1}, 0}},
        {"empty packed run", length_delimited(1, {}), {}},
        {"packed ten-byte -1", length_delimited(1, varint(std::numeric_limits<std::uint64_t>::max())), {{-1}, 0}},
        {"packed and unpacked occurrences append in order",
         join({length_delimited(1, Bytes{5, 6}), key(1, 0), varint(7), length_delimited(1, Bytes{8})}),
         {{5, 6, 7, 8}, 0}},
        {"filter value wider than 32 bits", join({key(1, 0), varint(0x7'0000'0001)}), {{1}, 0}},
        {"hours_back as field 2 is skipped", join({key(2, 0), varint(5)}), {}},
        {"hours_back wider than 32 bits", join({hours_back_key, varint(0x1'0000'0007)}), {{}, 7}},
        {"hours_back last occurrence wins", join({hours_back_key, varint(1), hours_back_key, varint(2)}), {{}, 2}},
        {"unknown fields between values",
         join({key(1, 0), varint(1), unknown_fields(), hours_back_key, varint(3), unknown_fields(), key(1, 0),
               varint(2)}),
         {{1, 2}, 3}},
    };
    for (const auto& row : rows) {
        expect_decodes_like_protobuf<trafficstats::BlockRequest>(row, decode_block_request);
    }
}

// A key is a varint like any other, read up to ten bytes; libprotobuf reads keys of at most five
// bytes and refuses a zero-padded one, so this is the one input we accept and it refuses.
TEST(DecodeRequest, KeysAreVarintsOfUpToTenBytes)
{
    // The first byte carries the payload 0x08, which is field 1 with wire type 0. The other five
    // add only zero bits, and the last one ends the varint because its top bit is clear.
    const Bytes padded_key{0x88, 0x80, 0x80, 0x80, 0x80, 0x00};  // field 1, Varint, in six bytes
    const Bytes bytes = join({padded_key, varint(5)});
    const auto decoded = decode_top_request(bytes);
    ASSERT_TRUE(std::holds_alternative<TopRequest>(decoded)) << std::get<DecodeError>(decoded).description;
    EXPECT_EQ(std::get<TopRequest>(decoded).max_results, 5);
    trafficstats::TopRequest reference;
    // This input can't be a row of the tables above, since their helper requires libprotobuf to
    // parse it. The refusal is asserted here so that a change in the reference's behaviour shows
    // up.
    EXPECT_FALSE(reference.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace
}  // namespace quillmarsh::api::wire
