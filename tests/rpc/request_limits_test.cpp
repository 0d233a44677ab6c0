// What a client can make the gRPC layer of one connection hold, each case a small replay
// in-process: request bytes stay within the connection's share while large requests on several
// streams still complete, and answers the peer does not take stop new operations.
#include "in_process_connection.hpp"
#include "rpc/limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace quillmarsh::api::rpc {
namespace {

using namespace qm_test;

const std::string get_path = "/trafficstats.ClientData/get";

// A complete `get` request for a one-character client, on a stream of its own.
std::int32_t send_get(InProcessConnection& connection, const std::string& client)
{
    const auto stream = connection.client.start_call(get_path);
    connection.client.send_data(stream, grpc_frame(bytes_of("\x0a\x01" + client)), true);
    return stream;
}

// Small limits, so that requests of a few dozen KiB reach them: 4 KiB of window per stream unasked,
// and 16 KiB for the requests beside the oldest.
constexpr DispatcherLimits small_limits{.session = {.initial_stream_window_bytes = 4096},
                                        .buffered_request_bytes_beside_oldest = 16 * 1024};
constexpr std::size_t small_message_bytes = 64 * 1024;  // four times the share beside the oldest

// Streams that declare a message and never finish it: the connection takes no more request bytes
// than the oldest's message and the share of the others, however many streams try.
void partial_bodies_are_held_to_the_connection_window(InProcessConnection& connection)
{
    std::vector<std::uint8_t> almost_whole = grpc_frame(std::vector<std::uint8_t>(small_message_bytes, 0x0a));
    almost_whole.pop_back();  // one byte short
    for (int s = 0; s < 3; ++s) {
        connection.client.send_data(connection.client.start_call(get_path), almost_whole, false);
    }
    connection.exchange_until_quiet();
    // The oldest takes its whole message; the two others their share, with the window each had unasked.
    const std::size_t oldest = almost_whole.size();
    const std::size_t share = small_limits.buffered_request_bytes_beside_oldest;
    const std::size_t unasked = small_limits.session.initial_stream_window_bytes;
    EXPECT_LE(connection.client.data_bytes_sent(), oldest + share + 2 * unasked);
    EXPECT_GE(connection.client.data_bytes_sent(), oldest + share) << "the others did not get their share";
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

// Three large requests whose DATA frames are interleaved, as a client that schedules its streams
// round-robin (nghttp2's own scheduler, streams of equal weight) sends them: together they are
// more than the connection buffers for its streams beside the oldest, yet each completes (the
// oldest first, then the next), and all are answered.
void interleaved_large_requests_all_complete(InProcessConnection& connection)
{
    const std::vector<std::uint8_t> framed = grpc_frame(std::vector<std::uint8_t>(small_message_bytes, 'x'));
    std::vector<std::int32_t> streams;
    for (int s = 0; s < 3; ++s) {
        streams.push_back(connection.client.start_call(get_path));
    }
    for (const auto stream : streams) {
        connection.client.send_data(stream, framed, true);
    }
    for (const auto stream : streams) {
        const RawResponse& response = connection.await_response(stream);
        EXPECT_EQ(response.header("grpc-status", true), "0") << "stream " << stream;
        EXPECT_EQ(response.body.size(), framed.size()) << "stream " << stream;
    }
}

struct AbuseCase {
    std::string name;
    H2ClientOptions client;
    DispatcherLimits limits;
    std::function<void(InProcessConnection&)> replay;
};

void PrintTo(const AbuseCase& c, std::ostream* os) { *os << c.name; }

class Abuse : public ::testing::TestWithParam<AbuseCase> {};

TEST_P(Abuse, IsHeldToTheConnectionsLimits)
{
    InProcessConnection connection(GetParam().client, nullptr, nullptr, {}, nullptr, GetParam().limits);
    GetParam().replay(connection);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Abuse,
    ::testing::Values(
        AbuseCase{"PartialBodiesOnManyStreams", {}, small_limits, partial_bodies_are_held_to_the_connection_window},
        AbuseCase{"InterleavedLargeRequests", {}, small_limits, interleaved_large_requests_all_complete},
        AbuseCase{"NoWindowForAnswers",
                  {.streams_before_settings = 100, .initial_window = 0},
                  {},
                  answers_the_peer_does_not_take_stop_new_operations}),
    [](const auto& info) { return info.param.name; });

// A process budget the test spends and frees by hand, with a reserve of one call.
class SettableBudget final : public rpc::ProcessBudget {
public:
    bool spent() const override { return spent_; }
    bool take_reserve() override { return !std::exchange(reserve_taken_, true); }
    void return_reserve() override
    {
        reserve_taken_ = false;
        ++returns_;
    }
    bool spent_ = false;
    bool reserve_taken_ = false;
    int returns_ = 0;
};

// While the process budget is spent (and its reserve taken by another connection) the connection
// grants no request window and starts no operation; told to resume once there is room, it does both.
TEST(ProcessBudget, HoldsBackWindowAndOperationsUntilThereIsRoom)
{
    auto budget = std::make_shared<SettableBudget>();
    InProcessConnection connection({}, budget, nullptr, {}, nullptr, small_limits);
    connection.exchange_until_quiet();
    budget->spent_ = true;
    budget->reserve_taken_ = true;

    // The large request first: the connection holds its bytes when the small one is complete.
    const auto large = connection.client.start_call(get_path);
    connection.client.send_data(large, grpc_frame(std::vector<std::uint8_t>(small_message_bytes, 'x')), true);
    connection.exchange_until_quiet();
    const auto small = send_get(connection, "s");
    connection.exchange_until_quiet();
    EXPECT_EQ(connection.probe().invocations, 0);
    EXPECT_LE(connection.client.data_bytes_sent(), 2 * small_limits.session.initial_stream_window_bytes);
    EXPECT_TRUE(connection.dispatcher->waiting_for_process_budget());

    budget->spent_ = false;
    connection.dispatcher->resume();
    EXPECT_EQ(connection.await_response(small).header("grpc-status", true), "0");
    EXPECT_EQ(connection.await_response(large).header("grpc-status", true), "0");
    EXPECT_FALSE(connection.dispatcher->waiting_for_process_budget());
}

// Run slots that the test hands out by hand: `free` of them, then none.
class CountedRunSlots final : public rpc::RunSlotLine {
public:
    bool take_or_queue() override
    {
        if (free > 0) {
            --free;
            return true;
        }
        ++wanted;
        return false;
    }
    void give_back() override { ++free; }
    void withdraw() override { --wanted; }

    int free = 0;
    int wanted = 0;
};

// With every run slot taken a complete request waits in line; the run slot granted to the connection
// starts the oldest waiting one, and an operation's run slot goes back when it is answered. A stream
// reset while in line gives up its turn.
TEST(RunSlots, ACompleteRequestStartsOnlyInARunSlot)
{
    auto slots = std::make_shared<CountedRunSlots>();
    InProcessConnection connection({}, nullptr, slots);
    const auto first = send_get(connection, "a");
    const auto second = send_get(connection, "b");
    const auto gone = send_get(connection, "c");
    connection.exchange_until_quiet();
    EXPECT_EQ(connection.probe().invocations, 0);
    EXPECT_EQ(slots->wanted, 3);

    connection.client.reset(gone);
    connection.exchange_until_quiet();
    EXPECT_EQ(slots->wanted, 2);

    slots->wanted -= 1;  // the line grants one run slot: to the oldest
    connection.dispatcher->run_slot_granted();
    EXPECT_EQ(connection.await_response(first).header("grpc-status", true), "0");
    EXPECT_EQ(connection.probe().invocations, 1);
    EXPECT_EQ(slots->free, 1) << "the answered operation's run slot went back";
    EXPECT_FALSE(connection.client.response(second).closed);

    slots->free -= 1;
    slots->wanted -= 1;
    connection.dispatcher->run_slot_granted();
    EXPECT_EQ(connection.await_response(second).header("grpc-status", true), "0");
    EXPECT_EQ(slots->free, 1);
    EXPECT_EQ(slots->wanted, 0);
}

// While the budget is spent, a connection that holds nothing still gets its calls answered, one at
// a time from the reserve: a second waits until the first has given the reserve back, and none
// waits while the reserve is taken elsewhere.
TEST(ProcessBudget, LetsOneCallAtATimeThroughTheReserve)
{
    auto budget = std::make_shared<SettableBudget>();
    budget->spent_ = true;
    InProcessConnection connection({}, budget);
    const auto first = connection.client.start_call("/trafficstats.ClientData/top");
    connection.client.send_data(first, grpc_frame(bytes_of("\x08\x32")), true);  // waits 50 ms
    const auto second = send_get(connection, "s");
    connection.exchange_until_quiet();
    EXPECT_EQ(connection.probe().invocations, 1) << "the second started beside the reserve's call";
    EXPECT_TRUE(connection.dispatcher->waiting_for_process_budget());
    EXPECT_EQ(connection.await_response(first).header("grpc-status", true), "0");
    // The answered call gave the reserve back, and the next one took it.
    EXPECT_EQ(connection.await_response(second).header("grpc-status", true), "0");
    EXPECT_FALSE(budget->reserve_taken_);

    budget->reserve_taken_ = true;  // another connection's call holds it
    const auto third = send_get(connection, "s");
    connection.exchange_until_quiet();
    EXPECT_EQ(connection.probe().invocations, 2);
    budget->spent_ = false;
    connection.dispatcher->resume();
    EXPECT_EQ(connection.await_response(third).header("grpc-status", true), "0");
}

// The reserve handed on to this connection in its turn starts its oldest call held back, and goes
// back when that call is answered; handed on when nothing waits, it goes back at once.
TEST(ProcessBudget, AReserveGrantedInTurnStartsTheOldestCallHeldBack)
{
    auto budget = std::make_shared<SettableBudget>();
    budget->spent_ = true;
    budget->reserve_taken_ = true;  // another connection's call holds it
    InProcessConnection connection({}, budget);
    const auto first = send_get(connection, "a");
    const auto second = send_get(connection, "b");
    connection.exchange_until_quiet();
    EXPECT_EQ(connection.probe().invocations, 0);

    connection.dispatcher->reserve_granted();  // the line hands it on: this connection holds it
    connection.exchange();
    EXPECT_EQ(connection.probe().invocations, 1) << "one call from the reserve";
    EXPECT_EQ(connection.await_response(first).header("grpc-status", true), "0");
    // The answered call gave the reserve back; free (this fake has no line), the second takes it.
    EXPECT_EQ(connection.await_response(second).header("grpc-status", true), "0");
    EXPECT_EQ(budget->returns_, 2);
    connection.dispatcher->reserve_granted();
    EXPECT_EQ(budget->returns_, 3) << "nothing waits: given back at once";
}

// A call admitted while the account had room and then in line for a run slot finds the account spent
// when its run slot comes: it does not start, the run slot goes back, and it starts from the reserve.
TEST(ProcessBudget, ACallWhoseRunSlotComesAfterTheAccountIsSpentWaitsForTheReserve)
{
    auto budget = std::make_shared<SettableBudget>();
    auto slots = std::make_shared<CountedRunSlots>();
    InProcessConnection connection({}, budget, slots);
    const auto call = send_get(connection, "s");
    connection.exchange_until_quiet();
    EXPECT_EQ(slots->wanted, 1);

    budget->spent_ = true;
    budget->reserve_taken_ = true;  // another connection's call holds it
    slots->wanted -= 1;
    connection.dispatcher->run_slot_granted();
    connection.exchange_until_quiet();
    EXPECT_EQ(connection.probe().invocations, 0);
    EXPECT_EQ(slots->free, 1) << "the run slot went back";
    EXPECT_TRUE(connection.dispatcher->waiting_for_process_budget());

    connection.dispatcher->reserve_granted();  // its turn in the reserve's line
    EXPECT_EQ(connection.await_response(call).header("grpc-status", true), "0");
    EXPECT_EQ(slots->free, 1);
    EXPECT_EQ(budget->returns_, 1);
}

// A call in flight is answered while the calls beside it are refused for their headers (past the
// connection's chosen size) and the connection is told to go away.
TEST(OversizedHeaders, LeaveTheCallInFlightToFinish)
{
    constexpr DispatcherLimits limits{.session = {.max_header_list_bytes = 1024, .header_violations_before_goaway = 2}};
    InProcessConnection connection({}, nullptr, nullptr, {}, nullptr, limits);
    const auto waiting = connection.client.start_call("/trafficstats.ClientData/top");
    connection.client.send_data(waiting, grpc_frame(bytes_of("\x08\xc8\x01")), true);  // waits 200 ms
    connection.exchange_until_quiet();
    for (unsigned i = 0; i < limits.session.header_violations_before_goaway + 1; ++i) {
        connection.client.start_call(get_path, {{"x-big", std::string(2 * 1024, 'b')}}, true);
    }
    connection.exchange_until_quiet();
    EXPECT_TRUE(connection.client.goaway_received());
    EXPECT_FALSE(connection.client.response(waiting).closed) << "the call was not in flight any more";
    EXPECT_EQ(connection.await_response(waiting).header("grpc-status", true), "0");
}

}  // namespace
}  // namespace quillmarsh::api::rpc
