// The dispatcher against a scripted service: paths, decoding, encoding and the statuses of failures.

#include "rpc/message_prefix.hpp"
#include "service/client_data_server.hpp"
#include "support/cancellation.hpp"
#include "support/run_awaitable.hpp"
#include "trafficstats.pb.h"

#include "quillmarsh/util/config_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <google/protobuf/message_lite.h>
#include <span>

namespace quillmarsh::api::service {
namespace {

using ::testing::HasSubstr;

// Answers with the responses it holds, or throws what `failure` throws; records what it was asked.
class ScriptedService final : public ClientData {
public:
    // Empty by default, which means no failure; a test sets it to a function that throws.
    std::function<void()> failure;
    bool hang = false;
    // The operations are const and return copies of these responses, so one script can answer
    // several calls.
    wire::SingleClientResponse single;
    wire::MultiClientResponse multi;
    wire::BlockQueryResult blocks_result;
    // Mutable because the const operations append to it, one entry per operation started, in call
    // order.
    mutable std::vector<std::string> asked;

    boost::asio::awaitable<wire::MultiClientResponse> top(wire::TopRequest request, CallMetadata,
                                                          std::shared_ptr<util::CallMemory>) const override
    {
        co_await begin("top " + std::to_string(request.max_results));
        co_return multi;
    }
    boost::asio::awaitable<wire::MultiClientResponse> over(wire::OverRequest request, CallMetadata,
                                                           std::shared_ptr<util::CallMemory>) const override
    {
        co_await begin("over " + std::to_string(request.over));
        co_return multi;
    }
    boost::asio::awaitable<wire::SingleClientResponse> get(wire::ClientRequest request, CallMetadata,
                                                           std::shared_ptr<util::CallMemory>) const override
    {
        co_await begin("get " + request.client_ip);
        co_return single;
    }
    boost::asio::awaitable<wire::BlockQueryResult> blocks(wire::BlockRequest request, CallMetadata,
                                                          std::shared_ptr<util::CallMemory>) const override
    {
        std::string filter;
        for (auto kind : request.type_filter) {
            filter += std::to_string(kind) + ",";
        }
        co_await begin("blocks " + filter + " " + std::to_string(request.hours_back));
        co_return blocks_result;
    }

private:
    // The common first step of the four operations. The request is recorded before the failure is
    // thrown, so a failing call also leaves its entry in asked.
    boost::asio::awaitable<void> begin(std::string what) const
    {
        asked.push_back(std::move(what));
        if (failure) {
            failure();
        }
        if (hang) {
            // The timer runs on the calling coroutine's own executor. An hour outlasts the test,
            // so in practice the wait ends by cancellation.
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(boost::asio::use_awaitable);
        }
    }
};

std::vector<std::uint8_t> bytes_of(const google::protobuf::MessageLite& message)
{
    const std::string text = message.SerializeAsString();
    return {text.begin(), text.end()};
}

// A parse failure is recorded against the test but does not stop it; the caller then gets whatever
// message was filled in.
template <typename Proto>
Proto parsed(const std::vector<std::uint8_t>& bytes)
{
    Proto message;
    EXPECT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return message;
}

class ClientDataServerTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
    ClientDataServer server{service};
    std::shared_ptr<util::MemoryAccount> memory = std::make_shared<util::MemoryAccount>(SIZE_MAX, SIZE_MAX);

    rpc::Answer call(std::string_view path, const std::vector<std::vector<std::uint8_t>>& messages)
    {
        auto unary = server.route(path).handler;
        EXPECT_NE(unary, nullptr) << path;
        for (const auto& message : messages) {
            EXPECT_EQ(unary->decode(message), std::nullopt);
        }
        return qm_test::run_awaitable(unary->invoke({}, memory->open_call()));
    }
};

// The response message an answer carries, behind its prefix (flag 0, the message's length).
std::vector<std::uint8_t> message_of(const rpc::Answer& answer)
{
    // Taking the first bytes of a span requires that they exist, so the size is checked
    // beforehand. A short body is recorded as a failure and yields no bytes.
    if (answer.body.size() < rpc::message_prefix_bytes) {
        ADD_FAILURE() << "no message prefix in the answer";
        return {};
    }
    const auto prefix = rpc::read_message_prefix(std::span(answer.body).first<rpc::message_prefix_bytes>());
    EXPECT_EQ(prefix.flag, 0);
    // The announced length has to cover the whole rest of the body, which rules out both a cut-off
    // message and trailing bytes.
    EXPECT_EQ(prefix.length, answer.body.size() - rpc::message_prefix_bytes);
    return {answer.body.begin() + rpc::message_prefix_bytes, answer.body.end()};
}

// The label goes to the call metrics in place of the path: a served path names its own entry of
// method_paths(), any other path under the prefix the prefix, and the rest nothing.
TEST_F(ClientDataServerTest, RoutesExactlyTheFourMethodPaths)
{
    const std::string prefix = "/trafficstats.ClientData/";
    struct Case {
        std::string path;
        bool served;
        bool under_prefix;
    };
    const Case cases[] = {
        {prefix + "top", true, true},
        {prefix + "over", true, true},
        {prefix + "get", true, true},
        {prefix + "blocks", true, true},
        {prefix + "Get", false, true},
        {prefix + "top/", false, true},
        {prefix, false, true},
        {prefix + "unknown", false, true},
        {"/other.Service/get", false, false},
        {"/trafficstats.ClientData", false, false},
        {"", false, false},
    };
    const std::vector<std::string> method_paths = server.method_paths();
    for (const Case& c : cases) {
        const rpc::Route route = server.route(c.path);
        EXPECT_EQ(route.handler != nullptr, c.served) << c.path;
        if (c.served) {
            ASSERT_LT(route.label.method, method_paths.size()) << c.path;
            EXPECT_EQ(method_paths[route.label.method], c.path);
        } else {
            EXPECT_EQ(route.label.method, rpc::RouteLabel::no_method) << c.path;
        }
        EXPECT_EQ(route.label.service_prefix, c.under_prefix ? prefix : "") << c.path;
    }
}

TEST_F(ClientDataServerTest, EachMethodDecodesItsRequestAndEncodesItsResponse)
{
    service->single = {"203.0.113.7", {{"spam", 2}}, {{"/a", 3}}, {"example.org"}, {{"curl", 1}}};
    // The second client is entirely empty and must still be listed, which the count of 2 and the
    // empty ip below confirm.
    service->multi.clients = {service->single, {}};
    // The results are not in order of block type and the second has no members; both must come
    // through in the order given here.
    service->blocks_result.results = {{1, "2024-03-05_08_418", {{"198.51.100.1", 4}}}, {0, "2024-03-05_08_429", {}}};

    trafficstats::TopRequest top;
    // A negative number passes through decoding unchanged and reaches the service as "top -1".
    top.set_max_results(-1);
    auto listed =
        parsed<trafficstats::MultiClientResponse>(message_of(call("/trafficstats.ClientData/top", {bytes_of(top)})));
    ASSERT_EQ(listed.clients_size(), 2);
    EXPECT_EQ(listed.clients(0).ip(), "203.0.113.7");
    EXPECT_EQ(listed.clients(0).urls().at("/a"), 3u);
    EXPECT_EQ(listed.clients(1).ip(), "");

    trafficstats::OverRequest over;
    over.set_over(4);
    EXPECT_EQ(
        parsed<trafficstats::MultiClientResponse>(message_of(call("/trafficstats.ClientData/over", {bytes_of(over)})))
            .clients_size(),
        2);

    trafficstats::ClientRequest get;
    get.set_client_ip("203.0.113.7");
    auto report =
        parsed<trafficstats::SingleClientResponse>(message_of(call("/trafficstats.ClientData/get", {bytes_of(get)})));
    EXPECT_EQ(report.classes().at("spam"), 2u);
    EXPECT_EQ(report.user_agents().at("curl"), 1u);
    ASSERT_EQ(report.vhosts_size(), 1);
    EXPECT_EQ(report.vhosts(0), "example.org");

    trafficstats::BlockRequest blocks;
    // Added as 1 then 0, so a decoder that sorted the filter would show up in the recorded text.
    blocks.add_type_filter(1);
    blocks.add_type_filter(0);
    blocks.set_hours_back(3);
    auto listing =
        parsed<trafficstats::BlockQueryResult>(message_of(call("/trafficstats.ClientData/blocks", {bytes_of(blocks)})));
    ASSERT_EQ(listing.results_size(), 2);
    EXPECT_EQ(listing.results(0).block_type(), 1);
    EXPECT_EQ(listing.results(0).key(), "2024-03-05_08_418");
    EXPECT_EQ(listing.results(0).members().at("198.51.100.1"), 4u);
    EXPECT_EQ(listing.results(1).key(), "2024-03-05_08_429");

    // One entry per call also shows that each path reached its own operation exactly once, with
    // the decoded values.
    EXPECT_EQ(service->asked, (std::vector<std::string>{"top -1", "over 4", "get 203.0.113.7", "blocks 1,0, 3"}));
}

TEST_F(ClientDataServerTest, KeepsTheFirstRequestMessageAndStillDecodesLaterOnes)
{
    trafficstats::TopRequest first;
    first.set_max_results(5);
    trafficstats::TopRequest second;
    second.set_max_results(9);
    const rpc::Answer outcome = call("/trafficstats.ClientData/top", {bytes_of(first), bytes_of(second)});
    EXPECT_EQ(outcome.status.code, rpc::StatusCode::Ok);
    EXPECT_EQ(service->asked, std::vector<std::string>{"top 5"});

    // A later message that does not decode is still a failure of the call.
    auto unary = server.route("/trafficstats.ClientData/get").handler;
    trafficstats::ClientRequest good;
    good.set_client_ip("192.0.2.1");
    EXPECT_EQ(unary->decode(bytes_of(good)), std::nullopt);
    const std::vector<std::uint8_t> not_utf8 = {0x0A, 0x02, 0xC3, 0x28};
    const auto error = unary->decode(not_utf8);
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, HasSubstr("ClientRequest.client_ip"));
}

TEST_F(ClientDataServerTest, FailedOperationsAnswerWithTheirMessage)
{
    // InvalidArgument keeps a status code of its own, while the other two exception types end as
    // Internal. In all three cases the exception's text becomes the status message unchanged.
    struct Case {
        std::function<void()> failure;
        rpc::StatusCode code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("connection refused"); }, rpc::StatusCode::Internal, "connection refused"},
        {[] { throw quillmarsh::util::ConfigError("Unable to parse config: missing"); }, rpc::StatusCode::Internal,
         "Unable to parse config: missing"},
        {[] { throw InvalidArgument("hours_back must be at most 8784 (366 days), got 9000"); },
         rpc::StatusCode::InvalidArgument, "hours_back must be at most 8784 (366 days), got 9000"},
    };
    // No field is set, so this serialises to zero bytes, which decode equally well as a
    // ClientRequest; one request therefore serves both paths.
    trafficstats::BlockRequest request;
    for (const auto& c : cases) {
        service->failure = c.failure;
        for (const char* path : {"/trafficstats.ClientData/blocks", "/trafficstats.ClientData/get"}) {
            const rpc::Answer outcome = call(path, {bytes_of(request)});
            EXPECT_EQ(outcome.status.code, c.code) << path;
            EXPECT_EQ(outcome.status.message, c.message) << path;
            // The operation failed before there was a response, so the answer is headers alone
            // with no message behind them.
            EXPECT_EQ(outcome.form, rpc::Answer::Form::HeadersOnly);
            EXPECT_TRUE(outcome.body.empty());
        }
    }
}

TEST_F(ClientDataServerTest, ResponsesAboveSixteenMebibytesAreNotSent)
{
    // An ip field costs a tag byte and a four-byte length on top of its text.
    const std::size_t overhead = 5;
    trafficstats::ClientRequest request;

    // The text is 16777211 characters long; with the 5 bytes of overhead the message is exactly
    // 16777216 bytes, the largest size still sent. The message prefix does not count towards the
    // limit.
    service->single.ip.assign(ClientDataServer::max_response_bytes - overhead, 'x');
    const rpc::Answer at_limit = call("/trafficstats.ClientData/get", {bytes_of(request)});
    EXPECT_EQ(at_limit.status.code, rpc::StatusCode::Ok);
    EXPECT_EQ(message_of(at_limit).size(), ClientDataServer::max_response_bytes);

    // One more character makes 16777212 plus 5, the 16777217 bytes that the error text reports.
    service->single.ip.push_back('x');
    const rpc::Answer above = call("/trafficstats.ClientData/get", {bytes_of(request)});
    EXPECT_EQ(above.status.code, rpc::StatusCode::OutOfRange);
    EXPECT_EQ(above.status.message,
              "Error, encoded message length too large: found 16777217 bytes, the limit is: 16777216 bytes");
    // Here the operation itself succeeded and only its response was refused. The status comes in
    // the Trailers form, unlike that of a failed operation, and the oversized message is left out
    // of the body.
    EXPECT_EQ(above.form, rpc::Answer::Form::Trailers);
    EXPECT_TRUE(above.body.empty());
}

TEST_F(ClientDataServerTest, CancellationOfTheCallIsNotTurnedIntoAStatus)
{
    service->hang = true;
    auto unary = server.route("/trafficstats.ClientData/get").handler;
    trafficstats::ClientRequest request;
    ASSERT_EQ(unary->decode(bytes_of(request)), std::nullopt);

    EXPECT_EQ(qm_test::cancel_when(unary->invoke({}, memory->open_call()), qm_test::at_once), qm_test::Ending::Aborted);
}

}  // namespace
}  // namespace quillmarsh::api::service
