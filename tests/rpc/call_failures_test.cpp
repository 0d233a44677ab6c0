// Every transport and codec failure of a unary call, provoked frame by frame by an HTTP/2 client
// session in-process, and the normal answer shapes.
#include "in_process_connection.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::api::rpc {
namespace {

using namespace qm_test;

// The method most tests call. Its request carries a string in field 1, which is why the message
// bytes below begin with the tag 0x0a and a length.
const std::string get_path = "/trafficstats.ClientData/get";

// The status a failed call must end with. An absent grpc_message means the header must be missing
// altogether, not present and empty.
struct Expected {
    std::string grpc_status;
    std::optional<std::string> grpc_message;
};

// A failure known before any answer has gone out travels in a single header block: HTTP still says
// 200, the gRPC status sits among the headers, and neither a body nor trailers may follow.
void expect_headers_only(const RawResponse& response, const Expected& expected)
{
    EXPECT_EQ(response.header(":status"), "200");
    EXPECT_EQ(response.header("content-type"), "application/grpc");
    EXPECT_EQ(response.header("grpc-status"), expected.grpc_status);
    EXPECT_EQ(response.header("grpc-message"), expected.grpc_message);
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.trailers.empty());
}

// A successful answer is exactly one frame, with the status in the trailers. Passing true to
// header() looks the name up there instead of among the headers.
void expect_message(const RawResponse& response, std::span<const std::uint8_t> message)
{
    EXPECT_EQ(response.header(":status"), "200");
    EXPECT_EQ(response.header("content-type"), "application/grpc");
    EXPECT_EQ(response.header("grpc-status"), std::nullopt) << "status belongs in the trailers";
    EXPECT_EQ(response.body, grpc_frame(message));
    EXPECT_EQ(response.header("grpc-status", true), "0");
}

using FrontCalls = InProcessCalls;

// The message serves twice, as the request's payload and as the expected answer, because the
// operation echoes what it decoded.
struct AnsweredCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> message;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case is reported by
// its name instead of a dump of its bytes.
void PrintTo(const AnsweredCase& c, std::ostream* os) { *os << c.name; }

class AnsweredCalls : public InProcessCalls, public ::testing::WithParamInterface<AnsweredCase> {};

// The test operation answers with the request it decoded.
TEST_P(AnsweredCalls, GetOneFrameAndStatusZeroInTrailers)
{
    const auto stream = client_.start_call(get_path, GetParam().headers);
    client_.send_data(stream, grpc_frame(GetParam().message), true);
    expect_message(await_response(stream), GetParam().message);
}

// A zero-length message is still a message: its body is the bare five-byte prefix, and it is
// answered. A body of no bytes at all is a failure, as the EmptyBody case below shows.
INSTANTIATE_TEST_SUITE_P(
    Table, AnsweredCalls,
    ::testing::Values(AnsweredCase{"Unary",
                                   {},
                                   bytes_of("\x0a\x09"
                                            "10.0.0.1")},
                      AnsweredCase{"IdentityEncoding", {{"grpc-encoding", "identity"}}, bytes_of("\x0a\x01x")},
                      AnsweredCase{"ZeroLengthMessage", {}, {}}),
    [](const auto& info) { return info.param.name; });

// The prefix and the message split across DATA frames at every possible point, and one byte per frame.
TEST_F(FrontCalls, RequestSplitAcrossDataFramesAtEveryPointIsReassembled)
{
    const auto message = bytes_of("\x0a\x07"
                                  "1.2.3.4");
    const auto frame = grpc_frame(message);
    // The frame has 5 + 2 + 7 = 14 bytes, so the split runs from 0 to 14 inclusive. At 0 the first
    // DATA frame is empty, and at 14 the last one carries nothing but the end of the stream.
    for (std::size_t split = 0; split <= frame.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        const auto stream = client_.start_call(get_path);
        client_.send_data(stream, std::span(frame).first(split), false);
        client_.send_data(stream, std::span(frame).subspan(split), true);
        expect_message(await_response(stream), message);
    }
    const auto stream = client_.start_call(get_path);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Only the last byte, at i = 13, ends the stream. Ending it sooner would turn the request
        // into a truncated one.
        client_.send_data(stream, std::span(frame).subspan(i, 1), i + 1 == frame.size());
    }
    expect_message(await_response(stream), message);
}

// The body is sent just as it stands, so a case can break the prefix itself. Cases that need a
// well-formed prefix call grpc_frame for it.
struct BodyCase {
    std::string name;
    std::vector<std::uint8_t> body;
    Expected expected;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyFailures : public InProcessCalls, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyFailures, AreAnsweredHeadersOnlyWithoutRunningTheOperation)
{
    const auto stream = client_.start_call(get_path);
    client_.send_data(stream, GetParam().body, true);
    expect_headers_only(await_response(stream), GetParam().expected);
    // This holds even where the first message is good and a later one is truncated or undecodable,
    // so the operation may not start until the whole request body has been read and checked.
    EXPECT_EQ(probe().invocations, 0);
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A prefix is one flag byte and a four-byte big-endian length. TruncatedPrefix stops after 3 of
// those 5 bytes, TruncatedMessage declares 4 bytes and brings 2, and TruncatedSecondMessage
// declares 9 and brings none. Status 13 is the internal error, and the texts are compared in full,
// so a change of wording fails here.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyFailures,
    ::testing::Values(
        BodyCase{"EmptyBody", {}, {"13", "Missing request message."}},
        BodyCase{"TruncatedPrefix", {0, 0, 0}, {"13", "Unexpected EOF decoding stream."}},
        BodyCase{"TruncatedMessage", {0, 0, 0, 0, 4, 0x0a, 0x02}, {"13", "Unexpected EOF decoding stream."}},
        BodyCase{"TruncatedSecondMessage",
                 concat(grpc_frame(bytes_of("\x0a\x01x")), {0, 0, 0, 0, 9}),
                 {"13", "Unexpected EOF decoding stream."}},
        BodyCase{"CompressedFlag",
                 grpc_frame(bytes_of("\x0a\x01x"), 1),
                 {"13", "protocol error: received message with compressed-flag but no grpc-encoding was specified"}},
        BodyCase{"FlagTwo",
                 grpc_frame(bytes_of("\x0a\x01x"), 2),
                 {"13", "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), "
                        "while sending request"}},
        BodyCase{"FlagTwoHundredFiftyFive",
                 grpc_frame(bytes_of("\x0a\x01x"), 255),
                 {"13", "protocol error: received message with invalid compression flag: 255 (valid flags are 0 and "
                        "1), while sending request"}},
        BodyCase{"UndecodableMessage",
                 grpc_frame(bytes_of("\xff\x01")),
                 {"13", "failed to decode Protobuf message: ClientRequest.client_ip: invalid string value: data is "
                        "not UTF-8 encoded"}},
        BodyCase{"UndecodableSecondMessage",
                 concat(grpc_frame(bytes_of("\x0a\x01x")), grpc_frame(bytes_of("\xff"))),
                 {"13", "failed to decode Protobuf message: ClientRequest.client_ip: invalid string value: data is "
                        "not UTF-8 encoded"}}),
    [](const auto& info) { return info.param.name; });

// Answered as soon as the prefix arrives: the body is never sent, and the stream is still open.
TEST_F(FrontCalls, OversizeDeclaredLengthIsRefusedBeforeTheBodyIsSent)
{
    const auto stream = client_.start_call(get_path);
    // The length bytes 00 40 00 01 make 4194305, one more than the limit of 4 MiB. The false keeps
    // the request open, so the refusal cannot be a reaction to the end of the stream.
    client_.send_data(stream, std::vector<std::uint8_t>{0, 0x00, 0x40, 0x00, 0x01}, false);
    const auto response = await_response(stream);
    expect_headers_only(response, {"11", "Error, decoded message length too large: found 4194305 bytes, the limit "
                                         "is: 4194304 bytes"});
    EXPECT_EQ(probe().invocations, 0);
}

struct PathCase {
    std::string name;
    std::string path;
};

// Prints the path, since that is what the case is about. It could not double as the test's name,
// because GoogleTest allows only letters, digits and underscores there.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.path; }

class UnservedPaths : public InProcessCalls, public ::testing::WithParamInterface<PathCase> {};

// Answered at the request headers, before any of the body is read.
TEST_P(UnservedPaths, GetStatusTwelveWithoutBodyOrMessage)
{
    // No data follows and the stream is not ended, so a server that waited for the body before
    // checking the path would never answer.
    const auto stream = client_.start_call(GetParam().path);
    const auto response = await_response(stream);
    // Status 12 is "unimplemented". It comes without a grpc-message, which the nullopt checks.
    expect_headers_only(response, {"12", std::nullopt});
    EXPECT_EQ(probe().invocations, 0);
}

// Paths are matched exactly: a different case, a trailing slash or a missing method is as unserved
// as an unknown name.
INSTANTIATE_TEST_SUITE_P(Table, UnservedPaths,
                         ::testing::Values(PathCase{"WrongCase", "/trafficstats.ClientData/Get"},
                                           PathCase{"TrailingSlash", "/trafficstats.ClientData/get/"},
                                           PathCase{"UnknownMethod", "/trafficstats.ClientData/put"},
                                           PathCase{"UnknownService", "/trafficstats.Other/get"},
                                           PathCase{"ServiceWithoutMethod", "/trafficstats.ClientData"},
                                           PathCase{"Root", "/"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FrontCalls, CompressedEncodingIsRefusedWithTheAcceptedEncoding)
{
    // The encoding header decides the status. The same frame with flag 1 but no grpc-encoding ends
    // with 13 in the CompressedFlag case above, while naming gzip gives 12. The payload is not
    // really compressed, so the refusal cannot depend on unpacking it.
    const auto stream = client_.start_call(get_path, {{"grpc-encoding", "gzip"}});
    client_.send_data(stream, grpc_frame(bytes_of("\x0a\x01x"), 1), true);
    const auto response = await_response(stream);
    expect_headers_only(response, {"12", "Content is compressed with `gzip` which isn't supported"});
    // Tells the client which encoding it can use instead.
    EXPECT_EQ(response.header("grpc-accept-encoding"), "identity");
    EXPECT_EQ(probe().invocations, 0);
}

TEST_F(FrontCalls, FurtherMessagesAreDecodedAndDropped)
{
    // Split because "a" is a hex digit: \x01a would be a single escape of value 0x1a. The "x" used
    // in other messages is not one, so those literals stay whole.
    const auto first = bytes_of("\x0a\x01"
                                "a");
    const auto stream = client_.start_call(get_path);
    client_.send_data(stream,
                      concat(grpc_frame(first), grpc_frame(bytes_of("\x0a\x01"
                                                                    "b"))),
                      true);
    expect_message(await_response(stream), first);
    // The second message never reaches the answer but is still decoded, which is how an
    // undecodable one can fail the call.
    EXPECT_EQ(probe().decoded_messages, 2);
}

TEST_F(FrontCalls, RequestTrailersAreMergedIntoTheMetadata)
{
    // This operation answers with the metadata it received, written as name=value; pairs, so the
    // answer itself shows what was merged.
    const auto stream = client_.start_call("/trafficstats.ClientData/blocks", {{"x-head", "1"}});
    // The stream stays open here because the trailers are what end it. An answer made on the data
    // alone would lack x-tail.
    client_.send_data(stream, grpc_frame({}), false);
    client_.send_trailers(stream, {{"x-tail", "2"}});
    expect_message(await_response(stream), bytes_of("x-head=1;x-tail=2;"));
}

struct OperationFailure {
    std::string name;
    std::string method;  // of the test router
    Expected expected;
    bool after_headers;  // the answer's headers went first, the status follows in trailers
};

void PrintTo(const OperationFailure& c, std::ostream* os) { *os << c.name; }

class OperationFailures : public InProcessCalls, public ::testing::WithParamInterface<OperationFailure> {};

TEST_P(OperationFailures, EndTheCallWithTheirStatus)
{
    // The request is a valid zero-length message, so the failure comes from the operation or from
    // its answer, not from the body checks.
    const auto stream = client_.start_call("/trafficstats.ClientData/" + GetParam().method);
    client_.send_data(stream, grpc_frame({}), true);
    const auto response = await_response(stream);
    const Expected& expected = GetParam().expected;
    if (!GetParam().after_headers) {
        expect_headers_only(response, expected);
        return;
    }
    EXPECT_EQ(response.header(":status"), "200");
    EXPECT_EQ(response.header("content-type"), "application/grpc");
    // Once the headers have left without a status, the trailers are the only place for it.
    EXPECT_EQ(response.header("grpc-status"), std::nullopt);
    // An answer over the limit is dropped whole, so not even its prefix may reach the client.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.header("grpc-status", true), expected.grpc_status);
    EXPECT_EQ(response.header("grpc-message", true), expected.grpc_message);
}

// The limit on answers is 16 MiB, and 16777217 is one byte more. In the percent-encoded case %25
// stands for the percent sign itself, %C3%A9 for the two UTF-8 bytes of an accented e, and %0A for
// a line feed, which a header value cannot hold.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationFailures,
    ::testing::Values(OperationFailure{"ResponseOverTheLimit",
                                       "over",
                                       {"11",
                                        "Error, encoded message length too large: found 16777217 bytes, the limit is: "
                                        "16777216 bytes"},
                                       true},
                      OperationFailure{"StatusMessagePercentEncoded", "status", {"5", "bad 100%25 %C3%A9%0A"}, false},
                      OperationFailure{"OperationThrowsStatusUnknown", "throw", {"2", "operation blew up"}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(FrontCalls, DecoderThatThrowsFailsOnlyItsCall)
{
    const auto failing = client_.start_call("/trafficstats.ClientData/throwing-decoder");
    client_.send_data(failing, grpc_frame({}), true);
    expect_headers_only(await_response(failing), {"13", "decoder blew up"});

    // A second call on the same connection shows that the exception ended one stream and left the
    // connection usable.
    const auto message = bytes_of("\x0a\x01y");
    const auto next = client_.start_call(get_path);
    client_.send_data(next, grpc_frame(message), true);
    expect_message(await_response(next), message);
}

}  // namespace
}  // namespace quillmarsh::api::rpc
