// Response encoding: exact bytes for the rules that matter, and cross-checks with libprotobuf (our
// bytes parse to the same values; where libprotobuf's output is deterministic and its rules match
// ours, the bytes are equal too).

#include "proto_mirror.hpp"
#include "wire_bytes.hpp"

#include "wire/encode.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace quillmarsh::api::wire {
namespace {

using namespace qm_test;

// The buffer has to be sized first: encode_into writes into memory it is given and throws
// std::length_error when the length is not the encoded size.
template <typename Message>
Bytes encode(const Message& message)
{
    Bytes out(encoded_size(message));
    encode_into(message, out);
    return out;
}

template <typename Proto, typename Message>
Message parsed_by_protobuf(const Bytes& bytes)
{
    Proto reference;
    // An EXPECT, because gtest's ASSERT macros return without a value and can't be used in a
    // function that returns a message. After a failed parse the caller still gets whatever was
    // read, and its comparison runs too.
    EXPECT_TRUE(reference.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return from_proto(reference);
}

// libprotobuf always writes both key and count of a map entry, so its bytes differ from ours when
// an entry has an empty key or a zero count.
enum class ProtobufBytes { Same, Differ };

template <typename Message>
struct EncodeCase {
    std::string name;
    Message message;
    Bytes expected;
    // Rows marked Differ skip just the comparison with libprotobuf's own output; their bytes must
    // still parse back to `message`.
    ProtobufBytes protobuf = ProtobufBytes::Same;
};

// Checks the announced size, the exact bytes, the parse by libprotobuf and, where allowed,
// libprotobuf's own bytes. The size is compared on its own first, so a wrong length calculation is
// told apart from wrong content.
template <typename Proto, typename Message>
void expect_encoding(const EncodeCase<Message>& row)
{
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encoded_size(row.message), row.expected.size());
    const Bytes encoded = encode(row.message);
    EXPECT_EQ(encoded, row.expected);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((parsed_by_protobuf<Proto, Message>(encoded)), row.message);
    // Equal bytes can be expected only while no map has more than one entry, because the order in
    // which libprotobuf writes a map is not fixed. Keep that limit when adding rows marked Same.
    if (row.protobuf == ProtobufBytes::Same) {
        EXPECT_EQ(from_string(to_proto(row.message).SerializeAsString()), row.expected);
    }
}

// Nine bytes 0xFF and a final 0x01. It stands for the largest uint64 count and also for a block
// type of -1, which is sign-extended to 64 one bits.
const Bytes ten_byte_all_ones = varint(std::numeric_limits<std::uint64_t>::max());

TEST(EncodeResponse, SingleClientResponse)
{
    SingleClientResponse full;
    full.ip = "10.0.0.1";
    full.classes = {{"bot", 3}};
    full.urls = {{"/a", 2}};
    full.vhosts = {"example.org"};
    full.user_agents = {{"curl", 1}};

    // Each map entry is a nested message with the key as field 1 and the count as field 2. {"bot",
    // 3} takes 2 + 3 bytes for the key and 2 for the count, hence the length 7 after 0x12; with a
    // zero count only 5 remain. An entry with neither part still needs its tag and a length of 0,
    // or it would vanish from the map.
    const EncodeCase<SingleClientResponse> rows[] = {
        {"empty report is zero bytes", {}, {}},
        {"ip only", {.ip = "10.0.0.1"}, length_delimited(1, text("10.0.0.1"))},
        {"fields in ascending order", full,
         join({Bytes{0x0A, 8}, text("10.0.0.1"), Bytes{0x12, 7, 0x0A, 3}, text("bot"), Bytes{0x10, 3},
               Bytes{0x1A, 6, 0x0A, 2}, text("/a"), Bytes{0x10, 2}, Bytes{0x22, 11}, text("example.org"),
               Bytes{0x2A, 8, 0x0A, 4}, text("curl"), Bytes{0x10, 1}})},
        {"zero count keeps its key only",
         {.classes = {{"bot", 0}}},
         join({Bytes{0x12, 5, 0x0A, 3}, text("bot")}),
         ProtobufBytes::Differ},
        {"empty key keeps its count only", {.urls = {{"", 5}}}, Bytes{0x1A, 2, 0x10, 5}, ProtobufBytes::Differ},
        {"empty key and zero count is an empty entry",
         {.user_agents = {{"", 0}}},
         Bytes{0x2A, 0},
         ProtobufBytes::Differ},
        {"largest count takes ten bytes",
         {.classes = {{"a", std::numeric_limits<std::uint64_t>::max()}}},
         join({Bytes{0x12, 14, 0x0A, 1, 'a', 0x10}, ten_byte_all_ones})},
        {"vhosts keep their order and empty strings",
         {.vhosts = {"b", "", "a"}},
         Bytes{0x22, 1, 'b', 0x22, 0, 0x22, 1, 'a'}},
    };
    for (const auto& row : rows) {
        expect_encoding<trafficstats::SingleClientResponse>(row);
    }
}

TEST(EncodeResponse, MultiClientResponse)
{
    // A repeated element is written even when it has no content, as 0x0A 0, since the number and
    // order of clients would otherwise be lost. In the last row the client's length 8 is 3 bytes
    // for the ip plus 5 for the url entry.
    const EncodeCase<MultiClientResponse> rows[] = {
        {"no clients", {}, {}},
        {"an empty report is still present", {{SingleClientResponse{}}}, Bytes{0x0A, 0}},
        {"clients keep their order",
         {{{.ip = "a"}, {}, {.ip = "b"}}},
         Bytes{0x0A, 3, 0x0A, 1, 'a', 0x0A, 0, 0x0A, 3, 0x0A, 1, 'b'}},
        {"zero counts inside a client",
         {{{.ip = "a", .urls = {{"/", 0}}}}},
         Bytes{0x0A, 8, 0x0A, 1, 'a', 0x1A, 3, 0x0A, 1, '/'},
         ProtobufBytes::Differ},
    };
    for (const auto& row : rows) {
        expect_encoding<trafficstats::MultiClientResponse>(row);
    }
}

TEST(EncodeResponse, BlockQueryResult)
{
    // Block type 0 and an empty key are left out, while a member with a zero score keeps its
    // entry. In the "x_429" row the member entry has 2 + 7 + 2 = 11 bytes, and the result has 7
    // for the key plus 13 for the entry, which gives 20.
    const EncodeCase<BlockQueryResult> rows[] = {
        {"no results", {}, {}},
        {"an empty result is still present", {{BlockTpResult{}}}, Bytes{0x0A, 0}},
        {"block type 1 with its key", {{{1, "k", {}}}}, Bytes{0x0A, 5, 0x08, 1, 0x12, 1, 'k'}},
        {"negative block type takes ten bytes", {{{-1, "", {}}}}, join({Bytes{0x0A, 11, 0x08}, ten_byte_all_ones})},
        {"block type 0 left out",
         {{{0, "x_429", {{"1.2.3.4", 3}}}}},
         join({Bytes{0x0A, 20, 0x12, 5}, text("x_429"), Bytes{0x1A, 11, 0x0A, 7}, text("1.2.3.4"), Bytes{0x10, 3}})},
        {"zero score keeps the member only",
         {{{1, "", {{"m", 0}}}}},
         Bytes{0x0A, 7, 0x08, 1, 0x1A, 3, 0x0A, 1, 'm'},
         ProtobufBytes::Differ},
        {"results keep their order",
         {{{1, "a", {}}, {0, "b", {}}}},
         Bytes{0x0A, 5, 0x08, 1, 0x12, 1, 'a', 0x0A, 3, 0x12, 1, 'b'}},
    };
    for (const auto& row : rows) {
        expect_encoding<trafficstats::BlockQueryResult>(row);
    }
}

// Lengths where a length prefix grows by a byte, at every level of nesting.
TEST(EncodeResponse, LengthPrefixesAtVarintBoundaries)
{
    // Apart from 1, these are the values on both sides of 2^7, 2^14 and 2^21. The enclosing
    // lengths cross a boundary earlier than the string does: with 127 characters the string's
    // prefix is one byte, but the url entry holds 131 bytes and needs two.
    for (const std::size_t length : {1U, 127U, 128U, 16383U, 16384U, 2097151U, 2097152U}) {
        SCOPED_TRACE(length);
        const SingleClientResponse client{.ip = std::string(length, 'i'),
                                          .urls = {{std::string(length, 'u'), length}},
                                          .vhosts = {std::string(length, 'v')}};
        const MultiClientResponse multi{{client, client}};
        const Bytes encoded = encode(multi);
        EXPECT_EQ(encoded, from_string(to_proto(multi).SerializeAsString()));

        const BlockQueryResult blocks{{{1, std::string(length, 'k'), {{std::string(length, 'm'), 1}}}}};
        EXPECT_EQ(encode(blocks), from_string(to_proto(blocks).SerializeAsString()));
    }
}

// Builds a report whose ip, class counts and urls depend on `seed`, so clients made from different
// seeds can't be mistaken for each other. No count may be zero: libprotobuf would write it and our
// encoder would not, and the size comparisons would fail. That is why each formula adds or sets a
// 1.
SingleClientResponse large_report(int seed)
{
    SingleClientResponse report;
    report.ip = "10.1." + std::to_string(seed) + ".7";
    for (const char* name : {"bot", "scanner", "human", "crawler"}) {
        report.classes[name] = static_cast<std::uint64_t>(seed) + 1;
    }
    for (int index = 0; index < 1000; ++index) {
        report.urls["/shop/item/" + std::to_string(index) + "?ref=" + std::to_string(seed)] =
            static_cast<std::uint64_t>(index) * 37 + 1;
    }
    for (int index = 0; index < 100; ++index) {
        // The shift binds tighter than the `|`, so the counts are 1, 1048577, 2097153 and so on,
        // with varints of one, three and four bytes.
        report.user_agents["Mozilla/5.0 (X11; Linux x86_64) agent/" + std::to_string(index)] =
            static_cast<std::uint64_t>(index) << 20 | 1;
    }
    report.vhosts = {"www.example.org", "shop.example.org", "api.example.org"};
    return report;
}

// Many entries in hash order: libprotobuf reads back what we wrote, and counts the same size.
TEST(EncodeResponse, LargeMessagesRoundTripThroughProtobuf)
{
    const SingleClientResponse single = large_report(1);
    const Bytes single_bytes = encode(single);
    EXPECT_EQ((parsed_by_protobuf<trafficstats::SingleClientResponse, SingleClientResponse>(single_bytes)), single);
    // The order of map entries changes the bytes but not their total, so sizes can be compared
    // here where the bytes can't.
    EXPECT_EQ(single_bytes.size(), to_proto(single).ByteSizeLong());

    MultiClientResponse multi;
    for (int seed = 0; seed < 10; ++seed) {
        multi.clients.push_back(large_report(seed));
    }
    const Bytes multi_bytes = encode(multi);
    EXPECT_EQ((parsed_by_protobuf<trafficstats::MultiClientResponse, MultiClientResponse>(multi_bytes)), multi);
    EXPECT_EQ(multi_bytes.size(), to_proto(multi).ByteSizeLong());

    BlockQueryResult blocks;
    for (int hour = 0; hour < 4; ++hour) {
        // The block type alternates between 0 and 1, so both the omitted and the written form
        // occur.
        BlockTpResult result{hour % 2, "qm_" + std::to_string(hour) + "_418", {}};
        for (int member = 0; member < 500; ++member) {
            // The keys only have to be distinct text. A repeated one would collapse into a single
            // entry in libprotobuf's map and break the comparison.
            result.members.emplace_back("192.0.2." + std::to_string(member),
                                        static_cast<std::uint64_t>(member) * 1000 + 1);
        }
        blocks.results.push_back(std::move(result));
    }
    const Bytes block_bytes = encode(blocks);
    EXPECT_EQ((parsed_by_protobuf<trafficstats::BlockQueryResult, BlockQueryResult>(block_bytes)), blocks);
    EXPECT_EQ(block_bytes.size(), to_proto(blocks).ByteSizeLong());
}

// A buffer of the wrong size is a caller's bug: refused, and nothing written outside it.
TEST(EncodeResponse, RefusesABufferOfTheWrongSize)
{
    const MultiClientResponse message{{{.ip = "10.0.0.1", .vhosts = {"a"}}, {.urls = {{"/", 2}}}}};
    const std::size_t size = encoded_size(message);
    // Covers an empty buffer, one byte too few and one byte too many. The message is not empty, so
    // `size - 1` can't wrap around.
    for (const std::size_t wrong : {std::size_t{0}, size - 1, size + 1}) {
        SCOPED_TRACE(wrong);
        Bytes out(wrong);
        EXPECT_THROW(encode_into(message, out), std::length_error);
    }
}

}  // namespace
}  // namespace quillmarsh::api::wire
