// The readiness the server reports: the store's check asked anew by /readyz, reused while recent
// by the health service's probes, and never ready once a drain has begun.
#include "server/server_readiness.hpp"
#include "support/run_awaitable.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::api::server {
namespace {

using qm_test::run_awaitable;

struct CheckState {
    int checks = 0;
    std::optional<std::string> problem;
};

boost::asio::awaitable<std::optional<std::string>> counted_check(std::shared_ptr<CheckState> state)
{
    ++state->checks;
    co_return state->problem;
}

class ServerReadinessTest : public ::testing::Test {
protected:
    std::shared_ptr<CheckState> state = std::make_shared<CheckState>();
};

TEST_F(ServerReadinessTest, ProbesReuseARecentAnswerAndReadyzChecksEachTime)
{
    ServerReadiness readiness([state = state] { return counted_check(state); }, std::chrono::hours(1));
    EXPECT_TRUE(run_awaitable(readiness.serving_recently()));
    EXPECT_TRUE(run_awaitable(readiness.serving_recently()));
    EXPECT_EQ(state->checks, 1) << "the second probe reused the first answer";

    state->problem = "Redis at 127.0.0.1:6379: Connection refused";
    EXPECT_TRUE(run_awaitable(readiness.serving_recently())) << "still the recent answer";
    EXPECT_EQ(run_awaitable(readiness.now()), state->problem);
    EXPECT_EQ(state->checks, 2);
    EXPECT_FALSE(run_awaitable(readiness.serving_recently())) << "the answer /readyz got is the recent one now";
    EXPECT_EQ(state->checks, 2);
}

TEST_F(ServerReadinessTest, AnAnswerOlderThanItsFreshnessIsCheckedAgain)
{
    ServerReadiness readiness([state = state] { return counted_check(state); }, std::chrono::seconds(0));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(run_awaitable(readiness.serving_recently()));
    }
    EXPECT_EQ(state->checks, 3);
}

TEST_F(ServerReadinessTest, ADrainMakesItNotReadyWithoutAskingTheStore)
{
    ServerReadiness readiness([state = state] { return counted_check(state); }, std::chrono::hours(1));
    EXPECT_TRUE(run_awaitable(readiness.serving_recently()));
    readiness.drain();
    EXPECT_TRUE(readiness.draining());
    EXPECT_FALSE(run_awaitable(readiness.serving_recently()));
    const auto reason = run_awaitable(readiness.now());
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->rfind("draining", 0), 0u) << *reason;
    EXPECT_EQ(state->checks, 1);
}

TEST(ServerReadinessWithoutACheck, IsReadyUntilItDrains)
{
    ServerReadiness readiness(ReadinessCheck{});
    EXPECT_EQ(run_awaitable(readiness.now()), std::nullopt);
    EXPECT_TRUE(run_awaitable(readiness.serving_recently()));
    readiness.drain();
    EXPECT_FALSE(run_awaitable(readiness.serving_recently()));
}

}  // namespace
}  // namespace quillmarsh::api::server
