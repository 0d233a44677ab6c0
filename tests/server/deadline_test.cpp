// Client deadlines, stream resets and closed connections: the call is answered (when it can be)
// and its operation's work is cancelled at once.
#include "h2_client/raw_h2_client.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>
#include <trafficstats.pb.h>

namespace quillmarsh::api::server {
namespace {

using namespace qm_test;

// Each test starts calls whose handler waits for a time chosen by the request, then lets the call
// end by a deadline, a reset, a lost connection, a server stop or the wait running out. The
// outcome is read from the client's response, from the probe shared with the handlers, or from
// both. Asking for a 30 s wait but giving the probe only 5 s is what separates a cancelled wait
// from one that simply ran its course. Tests that break off a call from outside first poll the
// probe until the handler has started.
const std::string wait_path = "/trafficstats.ClientData/top";
constexpr auto prompt = std::chrono::seconds(5);  // far below the handler's 30 s wait
constexpr int long_wait_ms = 30000;

std::vector<std::uint8_t> wait_request(int milliseconds)
{
    trafficstats::TopRequest request;
    // The handler behind wait_path reads max_results as the milliseconds to wait.
    request.set_max_results(milliseconds);
    return grpc_frame(bytes_of(request.SerializeAsString()));
}

// True once `count` operations have begun (within `prompt`).
bool await_invocations(Probe& probe, int count)
{
    return probe.await([count](const Probe& p) { return p.invocations >= count; }, prompt);
}

using Deadlines = ServedFront;

TEST_F(Deadlines, ExpiredDeadlineAnswersTimeoutExpiredAndCancelsTheOperation)
{
    RawH2Client client(port_);
    const auto stream = client.start_call(wait_path, {{"grpc-timeout", "50m"}});
    client.send_data(stream, wait_request(long_wait_ms), true);
    const auto response = client.await_response(stream);
    EXPECT_EQ(response.header("grpc-status"), "1");
    EXPECT_EQ(response.header("grpc-message"), "Timeout expired");
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(probe().await_wait_ends(1, prompt), 1) << "the operation's wait was not cancelled";
}

TEST_F(Deadlines, DeadlineWhileTheRequestIsStillArrivingAnswersWithoutRunningTheOperation)
{
    RawH2Client client(port_);
    const auto stream = client.start_call(wait_path, {{"grpc-timeout", "10m"}});
    const auto response = client.await_response(stream);
    EXPECT_EQ(response.header("grpc-status"), "1");
    EXPECT_EQ(response.header("grpc-message"), "Timeout expired");
    EXPECT_EQ(probe().invocations, 0);
}

struct TimeoutHeaderCase {
    std::string name;
    std::string grpc_timeout;
};

void PrintTo(const TimeoutHeaderCase& c, std::ostream* os) { *os << c.grpc_timeout; }

// The parameter comes through WithParamInterface because TestWithParam would bring in a second
// ::testing::Test base beside the one in ServedFront.
class TimeoutsThatDoNotExpire : public ServedFront, public ::testing::WithParamInterface<TimeoutHeaderCase> {};

// A later deadline, and a header that cannot be parsed (ignored), leave the call to finish.
TEST_P(TimeoutsThatDoNotExpire, LetTheOperationFinish)
{
    RawH2Client client(port_);
    const auto stream = client.start_call(wait_path, {{"grpc-timeout", GetParam().grpc_timeout}});
    client.send_data(stream, wait_request(10), true);
    const auto response = client.await_response(stream);
    EXPECT_EQ(response.header("grpc-status", true), "0");
    EXPECT_EQ(probe().await_wait_ends(1, prompt), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TimeoutsThatDoNotExpire,
                         ::testing::Values(TimeoutHeaderCase{"Later", "20S"}, TimeoutHeaderCase{"Unparsable", "1x"},
                                           TimeoutHeaderCase{"TooManyDigits", "123456789n"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Deadlines, StreamResetByTheClientCancelsTheOperation)
{
    RawH2Client client(port_);
    const auto stream = client.start_call(wait_path);
    client.send_data(stream, wait_request(long_wait_ms), true);
    ASSERT_TRUE(await_invocations(probe(), 1));
    client.reset(stream);
    EXPECT_EQ(probe().await_wait_ends(1, prompt), 1);

    // The connection goes on serving.
    const auto next = client.start_call("/trafficstats.ClientData/get");
    client.send_data(next, grpc_frame(bytes_of("\x0a\x01z")), true);
    EXPECT_EQ(client.await_response(next).header("grpc-status", true), "0");
}

TEST_F(Deadlines, ClosedConnectionCancelsAllItsCalls)
{
    constexpr int calls = 3;
    {
        RawH2Client client(port_);
        for (int i = 0; i < calls; ++i) {
            client.send_data(client.start_call(wait_path), wait_request(long_wait_ms), true);
        }
        ASSERT_TRUE(await_invocations(probe(), calls));
    }
    EXPECT_EQ(probe().await_wait_ends(calls, prompt), calls);
}

// Stopping the server drops the open connection and its running operation without a leak or a
// dangling reference (the sanitizers watch).
TEST_F(Deadlines, StoppingTheServerDropsRunningCalls)
{
    RawH2Client client(port_);
    client.send_data(client.start_call(wait_path), wait_request(long_wait_ms), true);
    ASSERT_TRUE(await_invocations(probe(), 1));
    server_->stop();
    EXPECT_TRUE(client.await_connection_closed());
}

}  // namespace
}  // namespace quillmarsh::api::server
