// What a client that does not play fair can make one connection hold, each case a small replay
// in-process: streams, header fields, request bytes and answer bytes stay within their limits,
// and the connection refuses or ends what goes beyond them.
#include "front/connection_limits.hpp"
#include "in_process_front.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <functional>
#include <string>

namespace quillmarsh::api::front::testing {
namespace {

const std::string get_path = "/trafficstats.ClientData/get";

void expect_a_call_still_served(InProcessConnection& connection)
{
    const auto message = bytes_of("\x0a\x01z");
    const auto stream = connection.client.start_call(get_path);
    connection.client.send_data(stream, grpc_frame(message), true);
    EXPECT_EQ(connection.await_response(stream).header("grpc-status", true), "0");
}

// A header list that decodes far beyond the cap from little on the wire: the repeated field is
// sent as an index into the compression table after its first occurrence.
Headers amplified_headers() { return Headers(40, {"x-repeated", std::string(2000, 'a')}); }

Headers many_small_headers()
{
    Headers headers;
    for (std::size_t i = 0; i <= limits::max_header_fields; ++i) {
        headers.emplace_back("x-field-" + std::to_string(i), "1");
    }
    return headers;
}

void streams_beyond_the_limit_are_refused(InProcessConnection& connection)
{
    std::vector<std::int32_t> streams;
    for (std::uint32_t i = 0; i <= limits::max_concurrent_streams; ++i) {
        streams.push_back(connection.client.start_call(get_path));
    }
    connection.exchange_until_quiet();
    for (std::size_t i = 0; i + 1 < streams.size(); ++i) {
        EXPECT_FALSE(connection.client.response(streams[i]).reset_code) << "stream " << streams[i];
    }
    EXPECT_EQ(connection.client.response(streams.back()).reset_code, NGHTTP2_REFUSED_STREAM);
}

void oversized_header_lists_are_reset_unkept(InProcessConnection& connection, const Headers& headers)
{
    const auto stream = connection.client.start_call(get_path, headers);
    connection.client.send_data(stream, grpc_frame(bytes_of("\x0a\x01y")), true);
    const auto response = connection.await_response(stream);
    EXPECT_TRUE(response.reset_code);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(connection.probe().invocations, 0);
    expect_a_call_still_served(connection);
}

void repeated_oversized_headers_end_the_connection(InProcessConnection& connection)
{
    for (unsigned i = 0; i < limits::header_violations_before_goaway; ++i) {
        connection.client.start_call(get_path, amplified_headers(), true);
    }
    connection.exchange_until_quiet();
    EXPECT_TRUE(connection.client.goaway_received());
    EXPECT_FALSE(connection.dispatcher->wants_read());
}

// Streams that declare the largest message and never finish it: the connection takes no more
// request bytes than its window, however many streams try.
void partial_bodies_are_held_to_the_connection_window(InProcessConnection& connection)
{
    std::vector<std::uint8_t> almost_whole{0, 0x00, 0x40, 0x00, 0x00};  // declares 4 MiB, sends 1 byte less
    almost_whole.resize(almost_whole.size() + 4 * 1024 * 1024 - 1, 0x0a);
    for (int s = 0; s < 3; ++s) {
        connection.client.send_data(connection.client.start_call(get_path), almost_whole, false);
    }
    connection.exchange_until_quiet();
    EXPECT_LE(connection.client.data_bytes_sent(), limits::buffered_request_bytes_per_connection);
    EXPECT_GT(connection.client.data_bytes_sent(), limits::largest_request_frame_bytes) << "nothing moved";
    EXPECT_EQ(connection.probe().invocations, 0);
}

// A peer that opens no window for answers: once the answers waiting for it fill the budget, calls
// that arrive start no operation; once the peer takes its answers, they run and are answered.
void answers_the_peer_does_not_take_stop_new_operations(InProcessConnection& connection)
{
    const int filling_calls = static_cast<int>(limits::pending_answer_bytes_per_connection / large_answer_bytes) + 1;
    constexpr int later_calls = 2;
    std::vector<std::int32_t> streams;
    const auto call = [&] {
        streams.push_back(connection.client.start_call("/trafficstats.ClientData/large"));
        connection.client.send_data(streams.back(), grpc_frame({}), true);
    };
    for (int i = 0; i < filling_calls; ++i) {
        call();
    }
    connection.exchange_until_quiet();
    EXPECT_EQ(connection.probe().invocations, filling_calls);
    for (int i = 0; i < later_calls; ++i) {
        call();
    }
    connection.exchange_until_quiet();
    EXPECT_EQ(connection.probe().invocations, filling_calls) << "started while the answer budget was spent";

    connection.client.change_initial_window(16 * 1024 * 1024);
    for (const auto stream : streams) {
        EXPECT_EQ(connection.await_response(stream).header("grpc-status", true), "0");
    }
    EXPECT_EQ(connection.probe().invocations, filling_calls + later_calls);
}

struct AbuseCase {
    std::string name;
    H2ClientOptions client;
    std::function<void(InProcessConnection&)> replay;
};

void PrintTo(const AbuseCase& c, std::ostream* os) { *os << c.name; }

class Abuse : public ::testing::TestWithParam<AbuseCase> {};

TEST_P(Abuse, IsHeldToTheConnectionsLimits)
{
    InProcessConnection connection(GetParam().client);
    GetParam().replay(connection);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Abuse,
    ::testing::Values(
        AbuseCase{"StreamsBeyondTheLimit",
                  {.streams_before_settings = 1000, .initial_window = std::nullopt},
                  streams_beyond_the_limit_are_refused},
        AbuseCase{"AmplifiedHeaderList",
                  {},
                  [](InProcessConnection& c) { oversized_header_lists_are_reset_unkept(c, amplified_headers()); }},
        AbuseCase{"TooManyHeaderFields",
                  {},
                  [](InProcessConnection& c) { oversized_header_lists_are_reset_unkept(c, many_small_headers()); }},
        AbuseCase{"RepeatedOversizedHeaders", {}, repeated_oversized_headers_end_the_connection},
        AbuseCase{"PartialBodiesOnManyStreams", {}, partial_bodies_are_held_to_the_connection_window},
        AbuseCase{"NoWindowForAnswers",
                  {.streams_before_settings = 100, .initial_window = 0},
                  answers_the_peer_does_not_take_stop_new_operations}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmarsh::api::front::testing
