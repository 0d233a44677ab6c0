// The request deframer on byte fixtures.
#include "rpc/deframer.hpp"
#include "support/deframer_drain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace quillmarsh::api::rpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds the chunks in order and collects what comes out; stops at the first failure.
struct Outcome {
    // The messages delivered before the failure, or all of them if there was none.
    std::vector<Bytes> messages;
    // Filled from a Failure event or from finish(), and empty when the body ended cleanly.
    std::optional<Status> failure;
};

Outcome run(Deframer& deframer, const std::vector<Bytes>& chunks)
{
    Outcome outcome;
    for (const auto& chunk : chunks) {
        deframer.push(chunk);
        outcome.failure = qm_test::drain_messages(deframer, outcome.messages);
        if (outcome.failure) {
            return outcome;
        }
    }
    outcome.failure = deframer.finish();
    return outcome;
}

TEST(Deframer, SplitsConsecutiveMessagesFromOneChunk)
{
    Deframer deframer;
    // Three frames in 18 bytes: 5 + 2, then 5 + 0, then 5 + 1. The empty one in the middle must
    // come out as a message of its own.
    const auto outcome = run(deframer, {{0, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'c'}});
    EXPECT_EQ(outcome.messages, (std::vector<Bytes>{{'a', 'b'}, {}, {'c'}}));
    EXPECT_FALSE(outcome.failure);
}

TEST(Deframer, ReassemblesAMessageSplitAtEveryPoint)
{
    const Bytes frame{0, 0, 0, 0, 3, 'x', 'y', 'z'};
    // Splits 0 and 8 make one of the two chunks empty, which must not count as a failure or as the
    // end of the body. Each round gets a new deframer, so nothing carries over.
    for (std::size_t split = 0; split <= frame.size(); ++split) {
        Deframer deframer;
        const auto outcome = run(deframer, {Bytes(frame.begin(), frame.begin() + static_cast<long>(split)),
                                            Bytes(frame.begin() + static_cast<long>(split), frame.end())});
        EXPECT_EQ(outcome.messages, std::vector<Bytes>{Bytes({'x', 'y', 'z'})}) << "split at " << split;
        EXPECT_FALSE(outcome.failure) << "split at " << split;
    }
}

struct FailureCase {
    std::string name;
    std::vector<Bytes> chunks;
    StatusCode code;
    std::string message;
    // How many good messages come out before the failure. Zero unless a case puts a complete frame
    // first.
    std::size_t messages_before = 0;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DeframerFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DeframerFailures, EndTheBodyWithTheirStatus)
{
    Deframer deframer;
    const auto outcome = run(deframer, GetParam().chunks);
    // An assertion that stops the test, since the next lines dereference the failure.
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code, GetParam().code);
    EXPECT_EQ(outcome.failure->message, GetParam().message);
    EXPECT_EQ(outcome.messages.size(), GetParam().messages_before);
}

// The four length bytes are big-endian: 00 40 00 01 is 4194305 and 01 00 00 00 is 16777216.
// FlagChecksComeBeforeTheLength breaks both rules at once, with flag 7 and a huge length, and must
// be refused for the flag. OversizeSecondFrame starts with a complete zero-length message, which
// is still delivered, hence its count of 1.
INSTANTIATE_TEST_SUITE_P(
    Table, DeframerFailures,
    ::testing::Values(
        FailureCase{"NoBytes", {}, StatusCode::Internal, "Missing request message."},
        FailureCase{"EmptyChunk", {{}}, StatusCode::Internal, "Missing request message."},
        FailureCase{"PartialPrefix", {{0, 0, 0, 0}}, StatusCode::Internal, "Unexpected EOF decoding stream."},
        FailureCase{"PartialMessage", {{0, 0, 0, 0, 3, 'x'}}, StatusCode::Internal, "Unexpected EOF decoding stream."},
        FailureCase{"PartialSecondFrame",
                    {{0, 0, 0, 0, 1, 'x', 0}},
                    StatusCode::Internal,
                    "Unexpected EOF decoding stream.",
                    1},
        FailureCase{"CompressedFlag",
                    {{1, 0, 0, 0, 0}},
                    StatusCode::Internal,
                    "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
        FailureCase{"FlagChecksComeBeforeTheLength",
                    {{7, 0xFF, 0xFF, 0xFF, 0xFF}},
                    StatusCode::Internal,
                    "protocol error: received message with invalid compression flag: 7 (valid flags are 0 and 1), "
                    "while sending request"},
        // Refused on the declared length alone, with none of the message buffered.
        FailureCase{"JustOverTheLimit",
                    {{0, 0x00, 0x40, 0x00, 0x01}},
                    StatusCode::OutOfRange,
                    "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
        FailureCase{"LargestDeclaredLength",
                    {{0, 0xFF, 0xFF, 0xFF, 0xFF}},
                    StatusCode::OutOfRange,
                    "Error, decoded message length too large: found 4294967295 bytes, the limit is: 4194304 bytes"},
        FailureCase{"OversizeSecondFrame",
                    {{0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0}},
                    StatusCode::OutOfRange,
                    "Error, decoded message length too large: found 16777216 bytes, the limit is: 4194304 bytes",
                    1}),
    [](const auto& info) { return info.param.name; });

TEST(Deframer, LengthAtTheLimitIsBuffered)
{
    Deframer deframer;
    // 00 40 00 00 is exactly 4194304. The limit itself is allowed, so the deframer waits for the
    // message instead of failing.
    deframer.push(Bytes{0, 0x00, 0x40, 0x00, 0x00});
    EXPECT_TRUE(std::holds_alternative<Deframer::NeedMore>(deframer.next()));
    // With none of the declared bytes delivered, ending here is an ordinary truncation.
    EXPECT_EQ(deframer.finish()->message, "Unexpected EOF decoding stream.");
}

// The memory the buffer takes (what the connection is charged): never more than twice what
// arrived nor 256 KiB beyond it, whatever the prefix declares, and a message that has arrived whole sits in a buffer of
// its own size; dropped, it takes nothing.
TEST(Deframer, HoldsNoMoreThanTwiceWhatArrived)
{
    Deframer deframer;
    Bytes prefix{0, 0x00, 0x40, 0x00, 0x00};  // declares 4 MiB
    deframer.push(prefix);
    EXPECT_LE(deframer.held_bytes(), 2 * prefix.size()) << "the declared length reserved memory";
    std::size_t pushed = prefix.size();
    const Bytes piece(16 * 1024 - 1, 'x');  // pieces that never line up with a doubling
    constexpr std::size_t message = 4 * 1024 * 1024;
    while (pushed < prefix.size() + message) {
        const std::size_t take = std::min(piece.size(), prefix.size() + message - pushed);
        deframer.push(std::span(piece).first(take));
        pushed += take;
        ASSERT_LE(deframer.held_bytes(), std::min(2 * pushed, pushed + 256 * 1024)) << "after " << pushed << " bytes";
    }
    EXPECT_EQ(deframer.held_bytes(), prefix.size() + message);
    EXPECT_TRUE(std::holds_alternative<Deframer::Message>(deframer.next()));
    deframer.drop_buffer();
    EXPECT_EQ(deframer.held_bytes(), 0u);
}

TEST(Deframer, AFailureIsFinal)
{
    Deframer deframer;
    deframer.push(Bytes{2, 0, 0, 0, 0});
    EXPECT_TRUE(std::holds_alternative<Deframer::Failure>(deframer.next()));
    // A well-formed empty frame, which a new deframer would deliver as a message. After a failure
    // it yields nothing.
    deframer.push(Bytes{0, 0, 0, 0, 0});
    EXPECT_TRUE(std::holds_alternative<Deframer::NeedMore>(deframer.next()));
    EXPECT_FALSE(deframer.finish()) << "the failure has been reported already";
}

}  // namespace
}  // namespace quillmarsh::api::rpc
