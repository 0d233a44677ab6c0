// Calls from the official gRPC C++ client: the statuses and messages it observes, deadlines, and
// many concurrent calls on one channel.
#include "grpc_client/grpc_call.hpp"
#include "test_server.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <trafficstats.grpc.pb.h>

#include <future>
#include <string>

namespace quillmarsh::api::server {
namespace {

using namespace qm_test;

class GrpcClient : public ServedFront {
protected:
    void SetUp() override
    {
        // Overriding SetUp replaces the base version, so the base set-up runs only because of this
        // call. It has to come before port_ is read for the channel.
        ServedFront::SetUp();
        // Creating a channel does not connect yet; the first call does. A server that cannot be
        // reached therefore shows up as a failed call status and not here.
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
        stub_ = trafficstats::ClientData::NewStub(channel_);
    }

    CallResult call(const std::string& path, const std::string& request, const CallOptions& options = {})
    {
        return unary_call(channel_, path, request, options);
    }

    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<trafficstats::ClientData::Stub> stub_;
};

TEST_F(GrpcClient, GeneratedStubGetsTheResponseMessage)
{
    grpc::ClientContext context;
    trafficstats::ClientRequest request;
    request.set_client_ip("192.0.2.7");
    trafficstats::SingleClientResponse response;
    const auto status = stub_->get(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(response.ip(), "192.0.2.7");
}

// Both messages span many DATA frames and flow-control windows.
TEST_F(GrpcClient, LargeRequestAndResponseCrossManyFrames)
{
    grpc::ClientContext context;
    trafficstats::ClientRequest request;
    // 3 MiB stays below the 4194304-byte request limit checked in the next test. At HTTP/2's
    // default frame size of 16384 bytes it fills at least 192 DATA frames.
    std::string large(3 * 1024 * 1024, 'a');
    // Every seventh byte depends on its position: index 7 holds 'h', 14 holds 'o' and 28 wraps
    // round to 'c'. The pattern repeats after 182 bytes, which does not divide 16384, so swapped
    // frames of that size would not compare equal.
    for (std::size_t i = 0; i < large.size(); i += 7) {
        large[i] = static_cast<char>('a' + i % 26);
    }
    request.set_client_ip(large);
    trafficstats::SingleClientResponse response;
    const auto status = stub_->get(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB.
    EXPECT_TRUE(response.ip() == large);
}

// The request limit is on the encoded message: 4194304 bytes pass, one more is refused.
TEST_F(GrpcClient, RequestSizeLimitIsExact)
{
    constexpr std::size_t limit = 4194304;
    constexpr std::size_t framing = 1 + 4;  // tag and 4-byte length varint of client_ip
    for (const std::size_t size : {limit, limit + 1}) {
        grpc::ClientContext context;
        trafficstats::ClientRequest request;
        // The string is 4194299 or 4194300 bytes long. A length varint takes four bytes from
        // 2097152 up to 268435455, so the framing is the same for both sizes.
        request.set_client_ip(std::string(size - framing, 'x'));
        // Checks the framing arithmetic against protobuf itself. If the message's encoding
        // changed, the test would stop here instead of probing the wrong size.
        ASSERT_EQ(request.ByteSizeLong(), size);
        trafficstats::SingleClientResponse response;
        const auto status = stub_->get(&context, request, &response);
        if (size == limit) {
            EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
        } else {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
            // The size found is the encoded message alone, 4194300 string bytes plus 5 of framing.
            // The five-byte prefix gRPC puts before each message is not counted.
            EXPECT_EQ(status.error_message(),
                      "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
        }
    }
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct StatusCase {
    std::string name;
    std::string path;
    grpc::StatusCode code;
    std::string message;
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// StatusCase.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.path; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one GrpcClient already has.
class GrpcClientStatuses : public GrpcClient, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(GrpcClientStatuses, AreObservedWithTheirMessages)
{
    const auto result = call(GetParam().path, "");
    EXPECT_EQ(result.code, GetParam().code);
    EXPECT_EQ(result.message, GetParam().message);
}

// Paths are case-sensitive: "Get" is unimplemented although "get" is served. The "over" row fails
// one byte above its limit, 16777217 against 16777216.
INSTANTIATE_TEST_SUITE_P(
    Table, GrpcClientStatuses,
    ::testing::Values(
        StatusCase{"UnservedMethod", "/trafficstats.ClientData/Get", grpc::StatusCode::UNIMPLEMENTED, ""},
        StatusCase{"UnservedService", "/other.Service/get", grpc::StatusCode::UNIMPLEMENTED, ""},
        StatusCase{"PercentEncodedMessage", "/trafficstats.ClientData/status", grpc::StatusCode::NOT_FOUND,
                   status_path_message},
        StatusCase{"FailureInTrailers", "/trafficstats.ClientData/over", grpc::StatusCode::OUT_OF_RANGE,
                   "Error, encoded message length too large: found 16777217 bytes, the limit is: 16777216 bytes"},
        StatusCase{"OperationThrows", "/trafficstats.ClientData/throw", grpc::StatusCode::UNKNOWN,
                   "operation blew up"}),
    [](const auto& info) { return info.param.name; });

TEST_F(GrpcClient, CallMetadataReachesTheOperation)
{
    const auto result = call("/trafficstats.ClientData/blocks", "", {.metadata = {{"x-client", "tests"}}});
    ASSERT_EQ(result.code, grpc::StatusCode::OK) << result.message;
    EXPECT_EQ(result.body, "x-client=tests;");
}

// The client's own deadline fires at the same moment as the server's, so it may report either
// status; the handler's work must be cancelled promptly either way.
TEST_F(GrpcClient, ExpiredDeadlineCancelsTheOperation)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    trafficstats::TopRequest request;
    request.set_max_results(30000);
    trafficstats::MultiClientResponse response;
    const auto status = stub_->top(&context, request, &response);
    EXPECT_TRUE(status.error_code() == grpc::StatusCode::CANCELLED
                || status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
        << status.error_code() << " " << status.error_message();
    // Only the server's wording is pinned down. The text that goes with DEADLINE_EXCEEDED may come
    // from the client library.
    if (status.error_code() == grpc::StatusCode::CANCELLED) {
        EXPECT_EQ(status.error_message(), "Timeout expired");
    }
    // The client's status does not prove that the operation stopped, so the server side is asked
    // separately and given up to five seconds.
    EXPECT_EQ(probe().await_wait_ends(1, std::chrono::seconds(5)), 1);
}

TEST_F(GrpcClient, ConcurrentCallsOnOneChannelDoNotWaitForAWaitingOne)
{
    // This call has no deadline, so on the client's side it stays open until TryCancel below.
    grpc::ClientContext waiting_context;
    trafficstats::TopRequest wait_request;
    wait_request.set_max_results(30000);
    trafficstats::MultiClientResponse wait_response;
    std::promise<grpc::Status> waited;
    stub_->async()->top(&waiting_context, &wait_request, &wait_response,
                        [&waited](grpc::Status status) { waited.set_value(std::move(status)); });

    constexpr int quick_calls = 200;
    // Holds all that one call needs until its callback has run. A ClientContext serves a single
    // call, so each call has its own.
    struct Quick {
        grpc::ClientContext context;
        trafficstats::ClientRequest request;
        trafficstats::SingleClientResponse response;
        std::promise<grpc::Status> done;
    };
    // The callbacks keep references to the elements. Holding them by pointer leaves each Quick in
    // place when the vector grows.
    std::vector<std::unique_ptr<Quick>> calls;
    for (int i = 0; i < quick_calls; ++i) {
        auto& quick = *calls.emplace_back(std::make_unique<Quick>());
        quick.context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        quick.request.set_client_ip("10.0.0." + std::to_string(i));
        stub_->async()->get(&quick.context, &quick.request, &quick.response,
                            [&quick](grpc::Status status) { quick.done.set_value(std::move(status)); });
    }
    // Waiting starts only after all 200 calls have been issued. If they queued behind the waiting
    // call, their ten-second deadlines would expire and the status check would fail.
    for (int i = 0; i < quick_calls; ++i) {
        const auto status = calls[i]->done.get_future().get();
        EXPECT_TRUE(status.ok()) << status.error_message();
        // Each call asked for a different address, so an answer delivered to the wrong call is
        // noticed.
        EXPECT_EQ(calls[i]->response.ip(), "10.0.0." + std::to_string(i));
    }

    waiting_context.TryCancel();  // a stream reset reaches the waiting operation
    EXPECT_EQ(waited.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(probe().await_wait_ends(1, std::chrono::seconds(5)), 1);
}

}  // namespace
}  // namespace quillmarsh::api::server
