// The HTTP/2 session alone, fed by nghttp2's own client session with plain HTTP/2 requests: the
// events it reports, the responses it sends, and what a client that does not play fair can make it
// hold in streams and header fields.
#include "h2/limits.hpp"
#include "h2/session.hpp"
#include "h2_client/h2_client_session.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace quillmarsh::api::h2 {
namespace {

using namespace qm_test;

// The four pseudo-headers come first and `extra` is appended, because HTTP/2 treats a
// pseudo-header that follows a regular field as malformed. `extra` should therefore hold regular
// fields only.
Headers request_headers(const Headers& extra = {})
{
    Headers headers{{":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", "/echo"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

// One connection: the server's session and a client, with the server's events kept as text.
struct SessionPair {
    explicit SessionPair(const H2ClientOptions& options = {}, bool hide_stream_limit = false,
                         const h2::SessionLimits& limits = {})
        : limits(limits), server(limits, 65535, tally), client(options), hide_stream_limit(hide_stream_limit)
    {}

    // One round: the client's bytes to the server, the server's bytes back. True when anything moved.
    bool exchange()
    {
        // The client speaks first, so a request and the server's direct reply can move in one
        // round. What the client says to that reply is taken only at the start of the next round.
        bool moved = false;
        if (const auto sent = client.take_output(); !sent.empty()) {
            keep(server.receive(sent));
            moved = true;
        }
        std::vector<std::uint8_t> out;
        // Draining reports events as well as bytes, so both server calls go through `keep`;
        // dropping this result would lose the events that come with writing. The largest size_t
        // leaves the output uncapped.
        keep(server.drain_output(out, std::numeric_limits<std::size_t>::max()));
        // The rewrite has to happen before the client reads the bytes, and only on the first
        // output that is not empty, which is where the server's SETTINGS stand.
        if (hide_stream_limit && !out.empty() && !first_output_seen) {
            remove_stream_limit(out);
        }
        first_output_seen = first_output_seen || !out.empty();
        if (!out.empty()) {
            EXPECT_TRUE(client.receive(out)) << "the server wrote bytes that are not HTTP/2";
            moved = true;
        }
        return moved;
    }

    void exchange_until_quiet()
    {
        // A single round is not enough: acknowledgements and window updates produced in one round
        // travel in the next. The loop ends after a round in which neither side had bytes to send.
        while (exchange()) {
        }
    }

    void keep(const h2::StreamEvents& arrived)
    {
        // Names, values and body bytes are looked up through `arrived`, so they are copied into
        // text here and `events` does not depend on the batch afterwards.
        for (const auto& event : arrived.list()) {
            events.push_back(std::visit([&](const auto& e) { return describe(arrived, e); }, event));
        }
    }

    static std::string describe(const h2::StreamEvents&, const h2::StreamBegun& e)
    {
        return "begun " + std::to_string(e.stream_id);
    }
    static std::string describe(const h2::StreamEvents& events, const h2::HeaderField& e)
    {
        return "field " + std::to_string(e.stream_id) + " " + std::string(events.text(e.name)) + "="
               + std::string(events.text(e.value));
    }
    static std::string describe(const h2::StreamEvents&, const h2::HeadersEnded& e)
    {
        return "headers-ended " + std::to_string(e.stream_id);
    }
    static std::string describe(const h2::StreamEvents& events, const h2::DataReceived& e)
    {
        // Each event gives its own entry, so a body that arrives in two pieces is listed as two
        // "data" lines and not joined.
        const auto bytes = events.bytes(e.bytes);
        return "data " + std::to_string(e.stream_id) + " " + std::string(bytes.begin(), bytes.end());
    }
    static std::string describe(const h2::StreamEvents&, const h2::RequestEnded& e)
    {
        return "request-ended " + std::to_string(e.stream_id);
    }
    static std::string describe(const h2::StreamEvents&, const h2::StreamClosed& e)
    {
        return "closed " + std::to_string(e.stream_id);
    }

    // The whole text must match: asking for "closed 1" does not find "closed 11".
    bool saw(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }

    // Takes SETTINGS_MAX_CONCURRENT_STREAMS out of the server's first SETTINGS frame, so that the
    // client acknowledges the limit without keeping to it.
    static void remove_stream_limit(std::vector<std::uint8_t>& out)
    {
        // A failed ASSERT returns from this function only; the bytes then reach the client
        // unchanged and the test is marked as failed.
        ASSERT_GE(out.size(), 9u);
        ASSERT_EQ(out[3], 0x04) << "the server's first frame is its SETTINGS";
        std::size_t length = (std::size_t{out[0]} << 16) | (std::size_t{out[1]} << 8) | out[2];
        // Entries start after the 9-byte frame header and take 6 bytes each: a 2-byte identifier
        // and a 4-byte value. The bound uses the current `length`, so frames that follow SETTINGS
        // in the same output are not searched.
        for (std::size_t at = 9; at + 6 <= 9 + length;) {
            if (out[at] == 0 && out[at + 1] == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                          out.begin() + static_cast<std::ptrdiff_t>(at + 6));
                // `at` stays where it is, since the next entry has just slid into this place. An
                // 18-byte payload with one match shrinks to 12.
                length -= 6;
            } else {
                at += 6;
            }
        }
        // The shortened length goes back into the 24-bit big-endian field. With the old value the
        // client would take the first bytes of the next frame for settings.
        out[0] = static_cast<std::uint8_t>(length >> 16);
        out[1] = static_cast<std::uint8_t>(length >> 8);
        out[2] = static_cast<std::uint8_t>(length);
    }

    h2::SessionLimits limits;
    h2::ProtocolTally tally;
    h2::Session server;
    H2ClientSession client;
    bool hide_stream_limit = false;
    bool first_output_seen = false;
    std::vector<std::string> events;
};

// Empty body, no trailers: the answer ends with its headers. The tests look for `x-answer` to tell
// that this response came through.
h2::Response headers_only() { return {{{":status", "200"}, {"x-answer", "yes"}}, {}, std::nullopt}; }

TEST(H2Session, RequestArrivesAsEventsInOrder)
{
    SessionPair pair;
    // The stream is left open here so that the body can follow; the DATA frame below ends it.
    const auto stream = pair.client.open_stream(request_headers({{"x-name", "value"}}), false);
    pair.client.send_data(stream, bytes_of("abc"), true);
    pair.exchange_until_quiet();
    const std::string id = std::to_string(stream);
    const std::vector<std::string> expected{"begun " + id,
                                            "field " + id + " :method=POST",
                                            "field " + id + " :scheme=http",
                                            "field " + id + " :authority=localhost",
                                            "field " + id + " :path=/echo",
                                            "field " + id + " x-name=value",
                                            "headers-ended " + id,
                                            "data " + id + " abc",
                                            "request-ended " + id};
    // The whole list is compared, so a missing, extra or reordered event fails. There is no
    // "closed" entry because the request has ended but the server has not answered, which leaves
    // the stream half open.
    EXPECT_EQ(pair.events, expected);
}

// `response` is what the server is given; `body` and `trailers` are what the client must end up
// with. `name` becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct ResponseCase {
    std::string name;
    h2::Response response;
    std::string body;
    Headers trailers;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of a dump of its bytes.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class Responses : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(Responses, ReachTheClientWhole)
{
    SessionPair pair;
    const auto stream = pair.client.open_stream(request_headers(), true);
    // The request must reach the server before it can respond to that stream number.
    pair.exchange_until_quiet();
    pair.server.respond(stream, GetParam().response);
    pair.exchange_until_quiet();

    const RawResponse& received = pair.client.response(stream);
    EXPECT_TRUE(received.closed);
    // A stream can also close through RST_STREAM, so `closed` alone would not show that the
    // response ended normally.
    EXPECT_FALSE(received.reset_code);
    EXPECT_EQ(received.header(":status"), "200");
    EXPECT_EQ(std::string(received.body.begin(), received.body.end()), GetParam().body);
    EXPECT_EQ(received.trailers, GetParam().trailers);
    EXPECT_TRUE(pair.saw("closed " + std::to_string(stream)));
    // Once the stream is closed, no part of its body may still be counted as waiting to be sent.
    EXPECT_EQ(pair.server.pending_body_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Responses,
    ::testing::Values(ResponseCase{"HeadersOnly", headers_only(), "", {}},
                      ResponseCase{"BodyThenEnd", {{{":status", "200"}}, bytes_of("body"), std::nullopt}, "body", {}},
                      ResponseCase{"BodyThenTrailers",
                                   {{{":status", "200"}}, bytes_of("body"), h2::HeaderList{{"x-end", "1"}}},
                                   "body",
                                   {{"x-end", "1"}}},
                      ResponseCase{"EmptyBodyThenTrailers",
                                   {{{":status", "200"}}, {}, h2::HeaderList{{"x-end", "2"}}},
                                   "",
                                   {{"x-end", "2"}}}),
    [](const auto& info) { return info.param.name; });

// Uses a new stream on the same connection. Because the header compression table is shared by all
// streams, this also fails if refusing an earlier header block left the two sides with different
// tables.
void expect_a_request_still_answered(SessionPair& pair)
{
    const auto stream = pair.client.open_stream(request_headers(), true);
    pair.exchange_until_quiet();
    pair.server.respond(stream, headers_only());
    pair.exchange_until_quiet();
    EXPECT_EQ(pair.client.response(stream).header("x-answer"), "yes");
}

// A header list that decodes far beyond the cap from little on the wire: the repeated field is
// sent as an index into the compression table after its first occurrence.
Headers amplified_headers() { return Headers(40, {"x-repeated", std::string(2000, 'a')}); }

// Fields of `bytes` each as HTTP/2 counts them (name + value + 32).
Headers fields_of(std::size_t count, std::size_t bytes)
{
    Headers headers;
    for (std::size_t i = 0; i < count; ++i) {
        // The name grows with the index and the value shrinks to match: at 44 bytes, `x-field-0`
        // gets a 3-byte value and `x-field-519` a 1-byte one. `bytes` must be at least 32 plus the
        // longest name, or the unsigned subtraction wraps.
        std::string name = "x-field-" + std::to_string(i);
        headers.emplace_back(name, std::string(bytes - 32 - name.size(), 'v'));
    }
    return headers;
}

// The server's SETTINGS name the stream limit; streams beyond it are refused one by one, whether
// the client had the SETTINGS (and acknowledged them) or not, and every stream within it goes on.
void streams_beyond_the_limit_are_refused_alone(SessionPair& pair, bool settings_acknowledged_first)
{
    std::vector<std::int32_t> streams;
    for (std::uint32_t i = 0; i < pair.limits.max_concurrent_streams + 3; ++i) {
        streams.push_back(pair.client.open_stream(request_headers(), false));
        if (i == 0 && settings_acknowledged_first) {
            pair.exchange_until_quiet();
        }
    }
    pair.exchange_until_quiet();
    EXPECT_FALSE(pair.client.goaway_received());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const bool beyond = i >= pair.limits.max_concurrent_streams;
        EXPECT_EQ(pair.client.response(streams[i]).reset_code,
                  beyond ? std::optional<std::uint32_t>(NGHTTP2_REFUSED_STREAM) : std::nullopt)
            << "stream " << streams[i];
    }
    pair.server.respond(streams.front(), headers_only());
    pair.exchange_until_quiet();
    EXPECT_EQ(pair.client.response(streams.front()).header("x-answer"), "yes");
    expect_a_request_still_answered(pair);
}

// Reset before its headers end (nothing beyond the cap is kept), and the connection goes on.
void oversized_header_lists_are_reset(SessionPair& pair, const Headers& extra)
{
    const auto stream = pair.client.open_stream(request_headers(extra), true);
    pair.exchange_until_quiet();
    EXPECT_TRUE(pair.client.response(stream).reset_code);
    // The missing "headers-ended" shows that the list was never reported as complete, while
    // "closed" must still arrive so that the stream's end is known.
    EXPECT_FALSE(pair.saw("headers-ended " + std::to_string(stream)));
    EXPECT_TRUE(pair.saw("closed " + std::to_string(stream)));
    expect_a_request_still_answered(pair);
}

// A client that keeps sending them gets GOAWAY, gracefully: the stream it had open is still
// answered, and only then does the session stop reading.
void repeated_oversized_headers_end_the_connection_gracefully(SessionPair& pair)
{
    const auto open = pair.client.open_stream(request_headers(), false);
    pair.exchange_until_quiet();
    for (unsigned i = 0; i < pair.limits.header_violations_before_goaway + 4; ++i) {
        pair.client.open_stream(request_headers(amplified_headers()), true);
    }
    pair.exchange_until_quiet();
    EXPECT_TRUE(pair.client.goaway_received());
    EXPECT_TRUE(pair.server.wants_read()) << "the open stream was dropped with the connection";
    pair.client.send_data(open, bytes_of("end"), true);
    pair.exchange_until_quiet();
    EXPECT_TRUE(pair.saw("request-ended " + std::to_string(open)));
    pair.server.respond(open, headers_only());
    pair.exchange_until_quiet();
    EXPECT_EQ(pair.client.response(open).header("x-answer"), "yes");
    EXPECT_FALSE(pair.server.wants_read());
}

// What the session counted for the operator.
struct Tallied {
    // The counters default to zero, so a case names only those it expects to move and the rest are
    // still checked to be zero.
    std::uint64_t refused_streams = 0;
    std::uint64_t header_list_resets = 0;
    std::uint64_t enhance_your_calm_goaways = 0;
};

struct AbuseCase {
    std::string name;
    H2ClientOptions client;
    bool hide_stream_limit;
    h2::SessionLimits limits;
    // Runs the client's side and makes its own checks on the pair; the test body compares the
    // tally afterwards.
    std::function<void(SessionPair&)> replay;
    Tallied tallied;
};

// Small limits, so that a few streams or headers reach them.
constexpr h2::SessionLimits few_streams{.max_concurrent_streams = 4};
constexpr h2::SessionLimits few_violations{.header_violations_before_goaway = 2};

void PrintTo(const AbuseCase& c, std::ostream* os) { *os << c.name; }

class Abuse : public ::testing::TestWithParam<AbuseCase> {};

TEST_P(Abuse, IsHeldToTheSessionsLimits)
{
    SessionPair pair(GetParam().client, GetParam().hide_stream_limit, GetParam().limits);
    GetParam().replay(pair);
    EXPECT_EQ(pair.tally.refused_streams, GetParam().tallied.refused_streams);
    EXPECT_EQ(pair.tally.header_list_resets, GetParam().tallied.header_list_resets);
    EXPECT_EQ(pair.tally.error_goaways[NGHTTP2_ENHANCE_YOUR_CALM], GetParam().tallied.enhance_your_calm_goaways);
    for (std::uint32_t code = 0; code < h2::ProtocolTally::error_codes; ++code) {
        if (code != NGHTTP2_ENHANCE_YOUR_CALM) {
            EXPECT_EQ(pair.tally.error_goaways[code], 0u) << h2::error_code_name(code);
        }
    }
    EXPECT_EQ(pair.tally.unadvertised_stream_limits, 0u);
    EXPECT_EQ(pair.tally.unsubmitted_responses, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Abuse,
    ::testing::Values(AbuseCase{"StreamsBeyondTheLimitBeforeTheSettingsArrive",
                                {.streams_before_settings = 1000, .initial_window = std::nullopt},
                                false,
                                few_streams,
                                [](SessionPair& p) { streams_beyond_the_limit_are_refused_alone(p, false); },
                                {.refused_streams = 3}},
                      AbuseCase{"StreamsBeyondTheLimitAfterItIsAcknowledged",
                                {},
                                true,
                                few_streams,
                                [](SessionPair& p) { streams_beyond_the_limit_are_refused_alone(p, true); },
                                {.refused_streams = 3}},
                      AbuseCase{"StreamsBeyondTheShippedLimit",
                                {.streams_before_settings = 1000, .initial_window = std::nullopt},
                                false,
                                {},
                                [](SessionPair& p) { streams_beyond_the_limit_are_refused_alone(p, false); },
                                {.refused_streams = 3}},
                      AbuseCase{"HeaderListPastAChosenSize",
                                {},
                                false,
                                {.max_header_list_bytes = 1024},
                                [](SessionPair& p) { oversized_header_lists_are_reset(p, fields_of(8, 200)); },
                                {.header_list_resets = 1}},
                      AbuseCase{"AmplifiedHeaderList",
                                {},
                                false,
                                {},
                                [](SessionPair& p) { oversized_header_lists_are_reset(p, amplified_headers()); },
                                {.header_list_resets = 1}},
                      AbuseCase{"ManyTinyFieldsPastTheSize",
                                {},
                                false,
                                {},
                                [](SessionPair& p) { oversized_header_lists_are_reset(p, fields_of(520, 44)); },
                                {.header_list_resets = 1}},
                      AbuseCase{"RepeatedOversizedHeaders",
                                {},
                                false,
                                few_violations,
                                repeated_oversized_headers_end_the_connection_gracefully,
                                {.header_list_resets = few_violations.header_violations_before_goaway + 4,
                                 .enhance_your_calm_goaways = 1}}),
    [](const auto& info) { return info.param.name; });

// A response nghttp2 does not take is counted and never leaves its stream taken as answered with
// nothing on its way: the stream is reset with INTERNAL_ERROR, or, where there is no stream to
// reset (nghttp2 refuses a response at once only for such a stream id, or for want of memory), the
// connection ends with INTERNAL_ERROR.
TEST(H2Session, AResponseThatCannotBeSubmittedIsCountedAndEndsWhatItWasFor)
{
    SessionPair pair;
    pair.client.open_stream(request_headers(), true);
    pair.exchange_until_quiet();
    pair.server.respond(0, headers_only());
    EXPECT_EQ(pair.tally.unsubmitted_responses, 1u);
    pair.exchange_until_quiet();

    EXPECT_TRUE(pair.client.goaway_received());
    EXPECT_EQ(pair.tally.error_goaways[NGHTTP2_INTERNAL_ERROR], 1u);
    EXPECT_FALSE(pair.server.wants_read());
    EXPECT_EQ(pair.tally.unadvertised_stream_limits, 0u);
}

// Any list within the advertised size is accepted, whatever its field count.
// A drain: the announcing GOAWAY and a PING, the final GOAWAY once the PING is back. A stream the
// client sent before it saw the announcement is served like the ones before it, and the session
// ends once the last stream has closed.
TEST(H2Session, ADrainServesTheStreamsSentBeforeTheClientSawIt)
{
    SessionPair pair;
    const auto first = pair.client.open_stream(request_headers(), true);
    pair.exchange_until_quiet();

    pair.server.begin_drain();
    std::vector<std::uint8_t> announcement;
    pair.server.drain_output(announcement, std::numeric_limits<std::size_t>::max());
    const auto crossing = pair.client.open_stream(request_headers(), true);  // on its way meanwhile
    ASSERT_TRUE(pair.client.receive(announcement));
    EXPECT_TRUE(pair.client.goaway_received());
    pair.exchange_until_quiet();  // the crossing stream, then the PING's ACK: the final GOAWAY
    EXPECT_TRUE(pair.saw("headers-ended " + std::to_string(crossing)));
    EXPECT_TRUE(pair.server.wants_read()) << "two streams are still open";

    pair.server.respond(first, headers_only());
    pair.server.respond(crossing, headers_only());
    pair.exchange_until_quiet();
    for (const auto stream : {first, crossing}) {
        EXPECT_EQ(pair.client.response(stream).header("x-answer"), "yes") << stream;
    }
    EXPECT_FALSE(pair.server.wants_read());
    EXPECT_FALSE(pair.server.wants_write());
}

// A client that never answers the PING: the final GOAWAY goes out when asked, and an idle session ends.
TEST(H2Session, ADrainFinishesWithoutThePingsAnswer)
{
    SessionPair pair;
    pair.exchange_until_quiet();
    pair.server.begin_drain();
    std::vector<std::uint8_t> announcement;
    pair.server.drain_output(announcement, std::numeric_limits<std::size_t>::max());
    EXPECT_TRUE(pair.server.wants_read()) << "the announcement alone ends nothing";
    pair.server.finish_drain();
    std::vector<std::uint8_t> final_goaway;
    pair.server.drain_output(final_goaway, std::numeric_limits<std::size_t>::max());
    EXPECT_FALSE(final_goaway.empty());
    EXPECT_FALSE(pair.server.wants_read());
    EXPECT_FALSE(pair.server.wants_write());
}

// Any list within the advertised size is accepted, whatever its field count.
TEST(H2Session, HeaderListsWithinTheAdvertisedSizeAreKeptWhole)
{
    // The extra fields add up to 3,600, 15,840 and 15,400 bytes, and the four pseudo-headers add
    // 179 to each. A change to the advertised size or to the request headers must keep these
    // totals within it.
    for (const auto& [count, bytes] : {std::pair<std::size_t, std::size_t>{60, 60}, {360, 44}, {7, 2200}}) {
        SessionPair pair;
        const auto stream = pair.client.open_stream(request_headers(fields_of(count, bytes)), true);
        pair.exchange_until_quiet();
        EXPECT_TRUE(pair.saw("headers-ended " + std::to_string(stream))) << count << " fields of " << bytes;
        EXPECT_FALSE(pair.client.response(stream).reset_code) << count << " fields of " << bytes;
        // The leading space ties the match to the start of a field's name in the event text, and
        // the count shows that no field was dropped or reported twice.
        EXPECT_EQ(std::count_if(pair.events.begin(), pair.events.end(),
                                [](const std::string& e) { return e.find(" x-field-") != std::string::npos; }),
                  static_cast<std::ptrdiff_t>(count));
    }
}

}  // namespace
}  // namespace quillmarsh::api::h2
