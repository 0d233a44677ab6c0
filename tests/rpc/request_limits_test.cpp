// What a client that does not play fair can make the gRPC layer of one connection hold, each case
// a small replay in-process: request bytes stay within the connection's window, and answers the
// peer does not take stop new operations.
#include "in_process_connection.hpp"
#include "rpc/limits.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quillmarsh::api::testing {
namespace {

const std::string get_path = "/trafficstats.ClientData/get";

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
    EXPECT_LE(connection.client.data_bytes_sent(), rpc::limits::buffered_request_bytes_per_connection);
    EXPECT_GT(connection.client.data_bytes_sent(), rpc::limits::largest_request_frame_bytes) << "nothing moved";
    EXPECT_EQ(connection.probe().invocations, 0);
}

// A peer that opens no window for answers: once the answers waiting for it fill the budget, calls
// that arrive start no operation; once the peer takes its answers, they run and are answered.
void answers_the_peer_does_not_take_stop_new_operations(InProcessConnection& connection)
{
    const int filling_calls = static_cast<int>(InProcessConnection::answer_budget_bytes / large_answer_bytes) + 1;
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
    ::testing::Values(AbuseCase{"PartialBodiesOnManyStreams", {}, partial_bodies_are_held_to_the_connection_window},
                      AbuseCase{"NoWindowForAnswers",
                                {.streams_before_settings = 100, .initial_window = 0},
                                answers_the_peer_does_not_take_stop_new_operations}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmarsh::api::testing
