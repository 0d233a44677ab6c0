// The one memory account over real sockets: answers waiting for a peer that does not read are
// charged until the connection goes; while the account is spent a fresh connection's call starts
// only from the reserve and a call held back is bounded by its deadline; when calls take the
// account past its budget the largest fails with status 8 while a small call on another
// connection is answered.
#include "front_support/test_router.hpp"
#include "h2_client/grpc_messages.hpp"
#include "h2_client/raw_h2_client.hpp"
#include "server/server.hpp"
#include "support/exposition_samples.hpp"
#include "support/http_client.hpp"

#include "quillmarsh/util/memory_account.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quillmarsh::api::server {
namespace {

using namespace qm_test;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;
const std::string service = "/trafficstats.ClientData/";

class FrontMemory : public ::testing::Test {
protected:
    void start(std::size_t memory_budget)
    {
        router_ = std::make_shared<TestRouter>();
        server_ = std::make_unique<Server>(router_,
                                           ServerBudgets{.client_connections = 100, .memory_budget = memory_budget}, 2);
        server_->listen("127.0.0.1:0");
        server_->serve_metrics("127.0.0.1:0", MetricsSources{});
        accept_thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override
    {
        if (server_) {
            server_->stop();
            accept_thread_.join();
        }
    }

    std::size_t sample(const std::string& name)
    {
        const auto reply = http_request(server_->metrics_port(), "/metrics");
        EXPECT_TRUE(reply);
        const auto all = samples(reply ? reply->body : "");
        const auto found = all.find(name);
        EXPECT_NE(found, all.end()) << name;
        return found == all.end() ? 0 : std::stoull(found->second);
    }

    // Scrapes until `holds` is true of the sample, or 10 s have passed (a guard against a hang).
    bool scrape_until(const std::string& name, const std::function<bool(std::size_t)>& holds)
    {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (holds(sample(name))) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Waits until `holds` is true of what the handlers saw, or 10 s have passed (a guard against a hang).
    bool probe_until(const std::function<bool(const Probe&)>& holds) { return router_->probe->await(holds, 10s); }

    static std::string status_of(const RawResponse& response)
    {
        return response.header("grpc-status").value_or(response.header("grpc-status", true).value_or(""));
    }

    std::shared_ptr<TestRouter> router_;
    std::unique_ptr<Server> server_;
    std::thread accept_thread_;
};

TEST_F(FrontMemory, AnswersWaitingForAPeerAreChargedUntilItGoes)
{
    start(256 * MiB);
    {
        RawH2Client reader_that_stops(server_->port());
        for (int i = 0; i < 3; ++i) {
            reader_that_stops.send_data(reader_that_stops.start_call(service + "large"), grpc_frame({}), true);
        }
        // The client's windows take 64 KiB; the rest waits in the server, charged to the account.
        EXPECT_TRUE(scrape_until("quillmarsh_answer_waiting_bytes", [](std::size_t b) { return b >= 2 * MiB; }));
        EXPECT_GE(sample("quillmarsh_memory_account_bytes"), 2 * MiB);
    }
    EXPECT_TRUE(scrape_until("quillmarsh_memory_account_bytes", [](std::size_t b) { return b == 0; }))
        << "the closed connection's answers are still charged";
    EXPECT_EQ(sample("quillmarsh_answer_waiting_bytes"), 0u);
}

// A hog holds the whole 16 MiB budget (no more: nothing fails yet). A fresh connection's call
// starts from the reserve; another's waits, its deadline bounding the wait.
TEST_F(FrontMemory, WhileSpentOnlyTheReserveStartsACallAndDeadlinesBoundTheWait)
{
    start(16 * MiB);
    RawH2Client hog_client(server_->port());
    const auto hog = hog_client.start_call(service + "hog");
    hog_client.send_data(hog, top_request(16), true);
    ASSERT_TRUE(probe_until([](const Probe& p) { return p.hogs_holding == 1; }));

    RawH2Client reserve_client(server_->port());
    const auto from_reserve = reserve_client.start_call(service + "top");
    reserve_client.send_data(from_reserve, top_request(1000), true);  // waits 1 s in the reserve
    ASSERT_TRUE(probe_until([](const Probe& p) { return p.invocations == 2; }));
    EXPECT_EQ(sample("quillmarsh_memory_reserve_starts_total"), 1u);

    RawH2Client held_back_client(server_->port());
    const auto held_back = held_back_client.start_call(service + "get", {{"grpc-timeout", "100m"}});
    held_back_client.send_data(held_back, grpc_frame(bytes_of("\x0a\x01s")), true);
    const auto timed_out = held_back_client.await_response(held_back);
    EXPECT_EQ(status_of(timed_out), "1");
    EXPECT_EQ(timed_out.header("grpc-message"), "Timeout expired");
    EXPECT_EQ(router_->probe->invocations, 2) << "started beside the reserve's call";

    // The reserve back, the next call goes through it, the account still spent. (The reserve is
    // handed first to the connection in its line, whose call timed out: it takes it for the next
    // call, or gives it back and takes it again when that call arrives.)
    EXPECT_EQ(status_of(reserve_client.await_response(from_reserve)), "0");
    const auto next = held_back_client.start_call(service + "get");
    held_back_client.send_data(next, grpc_frame(bytes_of("\x0a\x01s")), true);
    EXPECT_EQ(status_of(held_back_client.await_response(next)), "0");
    EXPECT_GE(sample("quillmarsh_memory_reserve_starts_total"), 2u);
    EXPECT_EQ(router_->probe->hogs_holding, 1);

    hog_client.reset(hog);
    EXPECT_TRUE(scrape_until("quillmarsh_memory_account_bytes", [](std::size_t b) { return b == 0; }));
}

TEST_F(FrontMemory, TheLargestCallFailsWithStatus8WhileASmallCallOnAnotherConnectionIsAnswered)
{
    start(16 * MiB);
    RawH2Client first_client(server_->port());
    const auto first = first_client.start_call(service + "hog");
    first_client.send_data(first, top_request(10), true);
    ASSERT_TRUE(probe_until([](const Probe& p) { return p.hogs_holding == 1; }));
    RawH2Client second_client(server_->port());
    const auto second = second_client.start_call(service + "hog");
    second_client.send_data(second, top_request(10), true);

    const auto failed = first_client.await_response(first);
    EXPECT_EQ(status_of(failed), "8");
    EXPECT_EQ(failed.header("grpc-message"), util::MemoryAccount::budget_message(16 * MiB));
    ASSERT_TRUE(probe_until([](const Probe& p) { return p.hogs_holding == 1; })) << "the second hog holds its 10 MiB";

    RawH2Client small_client(server_->port());
    const auto small = small_client.start_call(service + "get");
    small_client.send_data(small, grpc_frame(bytes_of("\x0a\x01s")), true);
    EXPECT_EQ(status_of(small_client.await_response(small)), "0");
    EXPECT_EQ(router_->probe->hogs_holding, 1) << "the second hog went on";
    EXPECT_EQ(sample("quillmarsh_calls_failed_for_memory_total{reason=\"budget\"}"), 1u);
    EXPECT_GE(sample("quillmarsh_memory_calls_bytes"), 10 * MiB - util::CallMemory::report_step);
}

// A peer that stops reading while its answers spend the account is disconnected once it has taken
// nothing for the stall's half second: the look is asked for when the account becomes spent and at
// that mark, with nothing else happening on the server meanwhile.
TEST_F(FrontMemory, APeerThatStopsReadingIsReclaimedOnceItsStallReachesTheMark)
{
    // One call at a time, each answer held before the next is asked, until the account is spent:
    // sent all at once, calls running together can pass the budget, fail for it and leave the
    // account just under its mark, with nothing to reclaim for.
    constexpr std::size_t budget = 32 * MiB;  // each answer 1 MiB: the one that spends it leaves room
    constexpr std::size_t spent_mark = budget - budget / 16;
    start(budget);
    RawH2Client reader_that_stops(server_->port());
    for (int calls = 0; sample("quillmarsh_memory_account_bytes") < spent_mark; ++calls) {
        ASSERT_LT(calls, 100) << "the answers never spent the account";
        const std::size_t waiting = sample("quillmarsh_answer_waiting_bytes");
        reader_that_stops.send_data(reader_that_stops.start_call(service + "large"), grpc_frame({}), true);
        ASSERT_TRUE(scrape_until("quillmarsh_answer_waiting_bytes",
                                 [&](std::size_t b) { return b >= waiting + large_answer_bytes / 2; }));
    }
    EXPECT_TRUE(scrape_until("quillmarsh_held_reclaimed_connections_total", [](std::size_t n) { return n == 1; }));
    EXPECT_TRUE(scrape_until("quillmarsh_memory_account_bytes", [](std::size_t b) { return b == 0; }))
        << "the reclaimed connection's answers are still charged";

    RawH2Client ordinary(server_->port());
    const auto call = ordinary.start_call(service + "get");
    ordinary.send_data(call, grpc_frame(bytes_of("\x0a\x01s")), true);
    EXPECT_EQ(status_of(ordinary.await_response(call)), "0");
}

}  // namespace
}  // namespace quillmarsh::api::server
