// Every call counted once, whichever way it ends, under the names and labels of the gRPC
// ecosystem's Prometheus middleware: answered with a message or a failure, refused on its path,
// reset by the client, or cut off with its connection.
#include "in_process_connection.hpp"
#include "rpc/call_metrics.hpp"
#include "rpc/router_set.hpp"
#include "support/exposition_samples.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillmarsh::api::rpc {
namespace {

using namespace qm_test;

const std::string prefix = "/trafficstats.ClientData/";

class CallMetricsTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> scrape() const
    {
        metrics::Exposition out;
        calls->collect(out);
        return samples(out.text());
    }

    std::int32_t call(const std::string& path, std::string_view message)
    {
        const auto stream = connection.client.start_call(path);
        connection.client.send_data(stream, grpc_frame(bytes_of(message)), true);
        return stream;
    }

    std::shared_ptr<rpc::CallMetrics> calls = std::make_shared<rpc::CallMetrics>(TestRouter{});
    InProcessConnection connection{{}, nullptr, nullptr, rpc::ConnectionTallies{.calls = calls, .protocol = nullptr}};
};

TEST_F(CallMetricsTest, ServedMethodsStartAtZeroForEveryCodeAndPathsNotServedAreNotShownYet)
{
    const auto before = scrape();
    EXPECT_EQ(before.at(started("get")), "0");
    EXPECT_EQ(before.at(handled("large", "Unauthenticated")), "0");
    EXPECT_EQ(before.at(timed("top")), "0");
    for (const auto& [sample, value] : before) {
        EXPECT_EQ(sample.find("\"unknown\""), std::string::npos) << sample;
    }
}

TEST_F(CallMetricsTest, EveryCallIsStartedAndHandledOnceWithTheCodeItEndedWith)
{
    const std::string wait_a_minute = "\x08\xe0\xd4\x03";  // TopRequest.max_results = 60000 (ms)
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(connection.await_response(call(prefix + "get", "\x0a\x01x")).header("grpc-status", true), "0");
    }
    EXPECT_EQ(connection.await_response(call(prefix + "get", "\xff")).header("grpc-status"), "13");
    EXPECT_EQ(connection.await_response(call(prefix + "status", "")).header("grpc-status"), "5");
    EXPECT_EQ(connection.await_response(call(prefix + "throw", "")).header("grpc-status"), "2");
    EXPECT_EQ(connection.await_response(call(prefix + "Get", "")).header("grpc-status"), "12");
    EXPECT_EQ(connection.await_response(call("/other.Service/get", "")).header("grpc-status"), "12");
    const auto reset = call(prefix + "top", wait_a_minute);
    const auto cut_off = call(prefix + "top", wait_a_minute);
    connection.exchange_until_quiet();
    connection.client.reset(reset);
    connection.exchange_until_quiet();

    auto running = scrape();
    EXPECT_EQ(running.at(started("top")), "2");
    EXPECT_EQ(running.at(handled("top", "Canceled")), "1") << "the reset call";
    connection.dispatcher->close();
    EXPECT_FALSE(connection.client.response(cut_off).closed);

    const auto counted = scrape();
    const std::map<std::string, std::string> expected = {
        {started("get"), "3"},
        {handled("get", "OK"), "2"},
        {handled("get", "Internal"), "1"},
        {timed("get"), "3"},
        {started("status"), "1"},
        {handled("status", "NotFound"), "1"},
        {started("throw"), "1"},
        {handled("throw", "Unknown"), "1"},
        {started("top"), "2"},
        {handled("top", "Canceled"), "2"},
        {timed("top"), "2"},
        {started("unknown"), "1"},
        {handled("unknown", "Unimplemented"), "1"},
        {started("unknown", "unknown"), "1"},
        {handled("unknown", "Unimplemented", "unknown"), "1"},
        {started("blocks"), "0"},
        {handled("get", "Canceled"), "0"},
    };
    for (const auto& [sample, value] : expected) {
        ASSERT_TRUE(counted.contains(sample)) << sample;
        EXPECT_EQ(counted.at(sample), value) << sample;
    }
    // A row of paths not served shows only the codes its calls got.
    EXPECT_FALSE(counted.contains(handled("unknown", "OK")));
    EXPECT_FALSE(counted.contains(handled("unknown", "OK", "unknown")));
}

// A router that throws fails that call alone, as status 13 with the router's message; the call is
// counted, under no service (the router could not say where the path leads).
TEST_F(CallMetricsTest, ACallWhoseRoutingThrowsIsAnsweredAndCountedUnderNoService)
{
    const auto failed = connection.await_response(call(prefix + "throwing-router", ""));
    EXPECT_EQ(failed.header("grpc-status"), "13");
    EXPECT_EQ(failed.header("grpc-message"), "router blew up");
    EXPECT_EQ(connection.await_response(call(prefix + "get", "\x0a\x01x")).header("grpc-status", true), "0");
    const auto counted = scrape();
    EXPECT_EQ(counted.at(started("unknown", "unknown")), "1");
    EXPECT_EQ(counted.at(handled("unknown", "Internal", "unknown")), "1");
    EXPECT_EQ(counted.at(handled("get", "OK")), "1");
}

// Messages: every request message decoded counts as received (a message that does not decode
// does not), every answer with a message as sent.
TEST_F(CallMetricsTest, MessagesAreCountedAsTheyAreDecodedAndAnswered)
{
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(connection.await_response(call(prefix + "get", "\x0a\x01x")).header("grpc-status", true), "0");
    }
    EXPECT_EQ(connection.await_response(call(prefix + "get", "\xff")).header("grpc-status"), "13");
    EXPECT_EQ(connection.await_response(call(prefix + "status", "")).header("grpc-status"), "5");
    const auto counted = scrape();
    EXPECT_EQ(counted.at(received("get")), "2");
    EXPECT_EQ(counted.at(sent("get")), "2");
    EXPECT_EQ(counted.at(received("status")), "1");
    EXPECT_EQ(counted.at(sent("status")), "0");
}

// A second service on the same port, as the health service beside ClientData.
class SecondService final : public Router {
public:
    std::string_view path_prefix() const override { return "/other.Service/"; }
    // Check is named but not served here: its calls still count under it.
    Route route(std::string_view path) const override
    {
        if (!path.starts_with(path_prefix())) {
            return {};
        }
        if (path.substr(path_prefix().size()) == names_[0]) {
            return {nullptr, {.method = 0, .service_prefix = path_prefix()}};
        }
        return {nullptr, {.service_prefix = path_prefix()}};
    }
    std::span<const std::string_view> method_names() const override { return names_; }

private:
    static constexpr std::string_view names_[] = {"Check"};
};

TEST(CallMetricsOfARouterSet, EachServiceHasItsOwnRowsAndItsOwnRowOfPathsNotServed)
{
    const RouterSet routers({std::make_shared<const TestRouter>(), std::make_shared<const SecondService>()});
    CallMetrics calls(routers);
    for (const std::string path : {"/other.Service/Check", "/other.Service/Watch", "/trafficstats.ClientData/Nope",
                                   "/elsewhere/Check", "/trafficstats.ClientData/hog"}) {
        calls.started(calls.row_of(routers.route(path).label));
    }
    metrics::Exposition out;
    calls.collect(out);
    const auto counted = samples(out.text());
    EXPECT_EQ(counted.at(started("get")), "0");
    EXPECT_EQ(counted.at(started("hog")), "1");  // the first router's last method, just before Check
    EXPECT_EQ(counted.at(started("Check", "other.Service")), "1");
    EXPECT_EQ(counted.at(started("unknown", "other.Service")), "1");
    EXPECT_EQ(counted.at(started("unknown")), "1");
    EXPECT_EQ(counted.at(started("unknown", "unknown")), "1");
    EXPECT_EQ(counted.at(received("Check", "other.Service")), "0");
}

}  // namespace
}  // namespace quillmarsh::api::rpc
