// Every call counted once, whichever way it ends, under the names and labels of the gRPC
// ecosystem's Prometheus middleware: answered with a message or a failure, refused on its path,
// reset by the client, or cut off with its connection.
#include "in_process_connection.hpp"
#include "rpc/call_metrics.hpp"
#include "rpc/router_set.hpp"
#include "rpc/status_names.hpp"
#include "support/exposition_samples.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace quillmarsh::api::rpc {
namespace {

using namespace qm_test;

const std::string prefix = "/trafficstats.ClientData/";

// Drives calls over an in-process connection and reads the metrics back as text. The connection is
// given the same CallMetrics object that the fixture scrapes.
class CallMetricsTest : public ::testing::Test {
protected:
    // Collects afresh on each call and maps every sample to its value as text, which is why the
    // tests compare with "0" and not 0.
    std::map<std::string, std::string> scrape() const
    {
        metrics::Exposition out;
        calls->collect(out);
        return samples(out.text());
    }

    // Sends a complete request and returns its stream without waiting, so a test can await the
    // answer or leave the call running.
    std::int32_t call(const std::string& path, std::string_view message)
    {
        const auto stream = connection.client.start_call(path);
        connection.client.send_data(stream, grpc_frame(bytes_of(message)), true);
        return stream;
    }

    std::shared_ptr<rpc::CallMetrics> calls = std::make_shared<rpc::CallMetrics>(TestRouter{});
    // Must stay below calls: members are initialized in the order they are declared, and this
    // initializer copies that pointer.
    InProcessConnection connection{{}, nullptr, nullptr, rpc::ConnectionTallies{.calls = calls, .protocol = nullptr}};
};

TEST_F(CallMetricsTest, ServedMethodsStartAtZeroForEveryCodeAndPathsNotServedAreNotShownYet)
{
    const auto before = scrape();
    EXPECT_EQ(before.at(started("get")), "0");
    EXPECT_EQ(before.at(handled("large", "Unauthenticated")), "0");
    EXPECT_EQ(before.at(timed("top")), "0");
    // Rows labelled "unknown" appear only once a call to an unserved path has been made.
    for (const auto& [sample, value] : before) {
        EXPECT_EQ(sample.find("\"unknown\""), std::string::npos) << sample;
    }
}

TEST_F(CallMetricsTest, EveryCallIsStartedAndHandledOnceWithTheCodeItEndedWith)
{
    // A varint holds seven bits per byte, lowest first: 0x60 + (0x54 << 7) + (0x03 << 14) = 96 +
    // 10752 + 49152 = 60000.
    const std::string wait_a_minute = "\x08\xe0\xd4\x03";  // TopRequest.max_results = 60000 (ms)
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(connection.await_response(call(prefix + "get", "\x0a\x01x")).header("grpc-status", true), "0");
    }
    EXPECT_EQ(connection.await_response(call(prefix + "get", "\xff")).header("grpc-status"), "13");
    EXPECT_EQ(connection.await_response(call(prefix + "status", "")).header("grpc-status"), "5");
    EXPECT_EQ(connection.await_response(call(prefix + "throw", "")).header("grpc-status"), "2");
    // A wrong method on a served service keeps the service's label and counts the method as
    // "unknown". The next call has both labels "unknown", so a path the client made up does not
    // become a label.
    EXPECT_EQ(connection.await_response(call(prefix + "Get", "")).header("grpc-status"), "12");
    EXPECT_EQ(connection.await_response(call("/other.Service/get", "")).header("grpc-status"), "12");
    const auto reset = call(prefix + "top", wait_a_minute);
    const auto cut_off = call(prefix + "top", wait_a_minute);
    // Lets the server start both waiting calls before one of them is reset.
    connection.exchange_until_quiet();
    connection.client.reset(reset);
    connection.exchange_until_quiet();

    auto running = scrape();
    EXPECT_EQ(running.at(started("top")), "2");
    EXPECT_EQ(running.at(handled("top", "Canceled")), "1") << "the reset call";
    // The second waiting call is still running here. Closing the connection must count it as
    // canceled too, although its client never sees an end to the stream.
    connection.dispatcher->close();
    EXPECT_FALSE(connection.client.response(cut_off).closed);

    const auto counted = scrape();
    // The rows must add up: get was started 3 times and ended as 2 OK and 1 Internal, and top was
    // started twice and canceled twice, once by the reset and once by the close.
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

// Two methods of a service of its own, so that a count in another row's slots shows.
class TwoMethods final : public Router {
public:
    std::string_view path_prefix() const override { return "/t.S/"; }
    Route route(std::string_view path) const override
    {
        Route route;
        if (!path.starts_with(path_prefix())) {
            return route;
        }
        route.label.service_prefix = path_prefix();
        for (std::size_t i = 0; i < std::size(names_); ++i) {
            if (path.substr(path_prefix().size()) == names_[i]) {
                route.label = RouteLabel{.method = i, .service_prefix = {}};
            }
        }
        return route;
    }
    std::span<const std::string_view> method_names() const override { return names_; }

private:
    static constexpr std::string_view names_[] = {"A", "B"};
};

std::size_t row_of(const CallMetrics& calls, std::string_view path)
{
    return calls.row_of(TwoMethods{}.route(path).label);
}

std::string exposition_of(const CallMetrics& calls)
{
    metrics::Exposition out;
    calls.collect(out);
    return out.text();
}

// One call of B handled with a code after a time: the count lands on that code alone, in the
// bucket of that time alone, and nothing lands in A's row.
struct HandledCase {
    std::string name;
    StatusCode code;
    std::chrono::nanoseconds took;
    std::string code_name;
    std::string first_bucket;  // the smallest "le" that counts it
};

void PrintTo(const HandledCase& c, std::ostream* os) { *os << c.name; }

class HandledCall : public ::testing::TestWithParam<HandledCase> {};

TEST_P(HandledCall, IsCountedUnderItsCodeAndInTheBucketOfItsTime)
{
    const HandledCase& c = GetParam();
    CallMetrics calls(TwoMethods{});
    const std::size_t row = row_of(calls, "/t.S/B");
    calls.started(row);
    calls.handled(row, c.code, c.took);
    const auto counted = samples(exposition_of(calls));

    const std::string a = "{grpc_type=\"unary\",grpc_service=\"t.S\",grpc_method=\"A\"";
    const std::string b = "{grpc_type=\"unary\",grpc_service=\"t.S\",grpc_method=\"B\"";
    EXPECT_EQ(counted.at("grpc_server_started_total" + b + "}"), "1");
    EXPECT_EQ(counted.at("grpc_server_started_total" + a + "}"), "0");
    for (int code = 0; code < status_code_count; ++code) {
        const std::string name(status_code_name(StatusCode(code)));
        const std::string expected = name == c.code_name ? "1" : "0";
        EXPECT_EQ(counted.at("grpc_server_handled_total" + b + ",grpc_code=\"" + name + "\"}"), expected) << name;
        EXPECT_EQ(counted.at("grpc_server_handled_total" + a + ",grpc_code=\"" + name + "\"}"), "0") << name;
    }
    bool reached = false;
    for (const double bound : CallMetrics::handling_seconds_bounds) {
        const std::string le = metrics::format_value(bound);
        reached = reached || le == c.first_bucket;
        EXPECT_EQ(counted.at("grpc_server_handling_seconds_bucket" + b + ",le=\"" + le + "\"}"), reached ? "1" : "0")
            << le;
        EXPECT_EQ(counted.at("grpc_server_handling_seconds_bucket" + a + ",le=\"" + le + "\"}"), "0") << le;
    }
    EXPECT_EQ(counted.at("grpc_server_handling_seconds_bucket" + b + ",le=\"+Inf\"}"), "1");
    EXPECT_EQ(counted.at("grpc_server_handling_seconds_count" + b + "}"), "1");
    EXPECT_EQ(counted.at("grpc_server_handling_seconds_sum" + b + "}"),
              metrics::format_value(std::chrono::duration<double>(c.took).count()));
    EXPECT_EQ(counted.at("grpc_server_msg_received_total" + b + "}"), "0");
    EXPECT_EQ(counted.at("grpc_server_msg_sent_total" + b + "}"), "0");
}

using namespace std::chrono_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, HandledCall,
    ::testing::Values(HandledCase{"FirstCodeInTheFirstBucket", StatusCode::Ok, 100us, "OK", "0.0005"},
                      HandledCase{"OnABoundCountsInThatBucket", StatusCode::Cancelled, 1ms, "Canceled", "0.001"},
                      HandledCase{"JustAboveABound", StatusCode::NotFound, 1ms + 1ns, "NotFound", "0.0025"},
                      HandledCase{"LastCodeOnTheLastBound", StatusCode::Unauthenticated, 10s, "Unauthenticated", "10"},
                      HandledCase{"AboveTheLastBound", StatusCode::DataLoss, 11s, "DataLoss", "+Inf"},
                      HandledCase{"CodeBeyondTheKnownOnesAsTheLast", StatusCode(40), 2ms, "Unauthenticated", "0.0025"}),
    [](const auto& info) { return info.param.name; });

// The whole text of the call families, byte for byte: names, help, labels, their order, the rows
// shown (a row of paths not served only once it is used, with the codes it got) and the values.
TEST(CallMetricsExposition, IsWrittenInTheMiddlewaresFormat)
{
    CallMetrics calls(TwoMethods{});
    const std::size_t a = row_of(calls, "/t.S/A");
    const std::size_t b = row_of(calls, "/t.S/B");
    const std::size_t unserved = row_of(calls, "/t.S/C");
    const std::size_t elsewhere = row_of(calls, "/x.Y/A");
    for (const std::size_t row : {a, a, b, unserved, elsewhere}) {
        calls.started(row);
    }
    calls.handled(a, StatusCode::Ok, std::chrono::milliseconds(3));
    calls.handled(a, StatusCode::ResourceExhausted, std::chrono::seconds(20));
    calls.messages_received(a, 2);
    calls.message_sent(a);
    calls.messages_received(b, 5);
    calls.handled(unserved, StatusCode::Unimplemented, std::chrono::microseconds(200));

    const std::string expected = R"(# HELP grpc_server_started_total Total number of RPCs started on the server.
# TYPE grpc_server_started_total counter
grpc_server_started_total{grpc_type="unary",grpc_service="t.S",grpc_method="A"} 2
grpc_server_started_total{grpc_type="unary",grpc_service="t.S",grpc_method="B"} 1
grpc_server_started_total{grpc_type="unary",grpc_service="t.S",grpc_method="unknown"} 1
grpc_server_started_total{grpc_type="unary",grpc_service="unknown",grpc_method="unknown"} 1
# HELP grpc_server_handled_total Total number of RPCs completed on the server, regardless of success or failure.
# TYPE grpc_server_handled_total counter
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="OK"} 1
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="Canceled"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="Unknown"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="InvalidArgument"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="DeadlineExceeded"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="NotFound"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="AlreadyExists"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="PermissionDenied"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="ResourceExhausted"} 1
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="FailedPrecondition"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="Aborted"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="OutOfRange"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="Unimplemented"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="Internal"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="Unavailable"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="DataLoss"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="A",grpc_code="Unauthenticated"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="OK"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="Canceled"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="Unknown"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="InvalidArgument"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="DeadlineExceeded"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="NotFound"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="AlreadyExists"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="PermissionDenied"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="ResourceExhausted"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="FailedPrecondition"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="Aborted"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="OutOfRange"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="Unimplemented"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="Internal"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="Unavailable"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="DataLoss"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="B",grpc_code="Unauthenticated"} 0
grpc_server_handled_total{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",grpc_code="Unimplemented"} 1
# HELP grpc_server_msg_received_total Total number of RPC stream messages received on the server.
# TYPE grpc_server_msg_received_total counter
grpc_server_msg_received_total{grpc_type="unary",grpc_service="t.S",grpc_method="A"} 2
grpc_server_msg_received_total{grpc_type="unary",grpc_service="t.S",grpc_method="B"} 5
grpc_server_msg_received_total{grpc_type="unary",grpc_service="t.S",grpc_method="unknown"} 0
grpc_server_msg_received_total{grpc_type="unary",grpc_service="unknown",grpc_method="unknown"} 0
# HELP grpc_server_msg_sent_total Total number of gRPC stream messages sent by the server.
# TYPE grpc_server_msg_sent_total counter
grpc_server_msg_sent_total{grpc_type="unary",grpc_service="t.S",grpc_method="A"} 1
grpc_server_msg_sent_total{grpc_type="unary",grpc_service="t.S",grpc_method="B"} 0
grpc_server_msg_sent_total{grpc_type="unary",grpc_service="t.S",grpc_method="unknown"} 0
grpc_server_msg_sent_total{grpc_type="unary",grpc_service="unknown",grpc_method="unknown"} 0
# HELP grpc_server_handling_seconds Histogram of response latency (seconds) of gRPC that had been application-level handled by the server.
# TYPE grpc_server_handling_seconds histogram
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.0005"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.001"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.0025"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.005"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.01"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.025"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.05"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.1"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.25"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="0.5"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="1"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="2.5"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="5"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="10"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="A",le="+Inf"} 2
grpc_server_handling_seconds_sum{grpc_type="unary",grpc_service="t.S",grpc_method="A"} 20.003
grpc_server_handling_seconds_count{grpc_type="unary",grpc_service="t.S",grpc_method="A"} 2
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.0005"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.001"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.0025"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.005"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.01"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.025"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.05"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.1"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.25"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="0.5"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="1"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="2.5"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="5"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="10"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="B",le="+Inf"} 0
grpc_server_handling_seconds_sum{grpc_type="unary",grpc_service="t.S",grpc_method="B"} 0
grpc_server_handling_seconds_count{grpc_type="unary",grpc_service="t.S",grpc_method="B"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.0005"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.001"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.0025"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.005"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.01"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.025"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.05"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.1"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.25"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="0.5"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="1"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="2.5"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="5"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="10"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="t.S",grpc_method="unknown",le="+Inf"} 1
grpc_server_handling_seconds_sum{grpc_type="unary",grpc_service="t.S",grpc_method="unknown"} 0.0002
grpc_server_handling_seconds_count{grpc_type="unary",grpc_service="t.S",grpc_method="unknown"} 1
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.0005"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.001"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.0025"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.005"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.01"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.025"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.05"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.1"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.25"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="0.5"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="1"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="2.5"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="5"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="10"} 0
grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="unknown",grpc_method="unknown",le="+Inf"} 0
grpc_server_handling_seconds_sum{grpc_type="unary",grpc_service="unknown",grpc_method="unknown"} 0
grpc_server_handling_seconds_count{grpc_type="unary",grpc_service="unknown",grpc_method="unknown"} 0
)";
    EXPECT_EQ(exposition_of(calls), expected);
}

}  // namespace
}  // namespace quillmarsh::api::rpc
