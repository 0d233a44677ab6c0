#include "quillmarsh/util/memory_account.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quillmarsh::util {
namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

TEST(MemoryAccountTest, ACallsMemoryIsChargedAsItGrowsAndReleasedWhenItEnds)
{
    auto account = std::make_shared<MemoryAccount>(64 * mib, 16 * mib);
    {
        auto call = account->open_call();
        call->charge(3 * mib);
        call->release(1 * mib);
        EXPECT_EQ(call->held(), 2 * mib);
        EXPECT_EQ(account->calls_charged(), 2 * mib);
        call->resize(2 * mib, 5 * mib);
        EXPECT_EQ(account->charged(), 5 * mib);
    }
    EXPECT_EQ(account->charged(), 0u);
    EXPECT_EQ(account->calls_charged(), 0u);
}

TEST(MemoryAccountTest, TheAccountLagsACallByLessThanOneReportStep)
{
    auto account = std::make_shared<MemoryAccount>(64 * mib, 16 * mib);
    auto call = account->open_call();
    for (int i = 0; i < 1000; ++i) {
        call->charge(100);
    }
    EXPECT_EQ(call->held(), 100'000u);
    EXPECT_LT(call->held() - account->charged(), CallMemory::report_step);
    call->release(100'000);
    EXPECT_EQ(account->charged(), 0u);
}

TEST(MemoryAccountTest, ACallPastItsCapFailsWithTheCapInItsMessage)
{
    auto account = std::make_shared<MemoryAccount>(64 * mib, 16 * mib);
    auto call = account->open_call();
    bool aborted = false;
    call->on_failure([&] { aborted = true; });
    call->charge(16 * mib);
    EXPECT_THROW(call->charge(1), MemoryExhausted);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(call->failure(), "Memory limit exceeded: the call's working memory passed its limit of 16 MiB");
    EXPECT_THROW(call->check(), MemoryExhausted);
    EXPECT_EQ(account->calls_failed_at_cap(), 1u);
}

// Three calls share a budget of 10 MiB; the one whose charge passes it is not the one failed
// unless it holds the most.
struct OverBudgetCase {
    std::string name;
    std::size_t first, second, third;  // MiB held before the third call's last charge
    std::size_t charge;                // MiB the third call then charges
    int failed;                        // which call fails: 1, 2 or 3; 0: none
};

class MemoryAccountOverBudget : public ::testing::TestWithParam<OverBudgetCase> {};

TEST_P(MemoryAccountOverBudget, TheCallHoldingTheMostFails)
{
    const OverBudgetCase& c = GetParam();
    auto account = std::make_shared<MemoryAccount>(10 * mib, 10 * mib);
    std::shared_ptr<CallMemory> calls[] = {account->open_call(), account->open_call(), account->open_call()};
    int aborted = 0;
    for (int i = 0; i < 3; ++i) {
        calls[i]->on_failure([&aborted, i] { aborted = i + 1; });
    }
    calls[0]->charge(c.first * mib);
    calls[1]->charge(c.second * mib);
    calls[2]->charge(c.third * mib);
    bool threw = false;
    try {
        calls[2]->charge(c.charge * mib);
    } catch (const MemoryExhausted& failure) {
        threw = true;
        EXPECT_EQ(std::string(failure.what()),
                  "Memory limit exceeded: the server's memory budget of 10 MiB is spent and this call held the most");
    }
    EXPECT_EQ(aborted, c.failed);
    EXPECT_EQ(threw, c.failed == 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i]->failed(), c.failed == i + 1) << "call " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryAccountOverBudget,
                         ::testing::Values(OverBudgetCase{"WithinTheBudget", 3, 3, 2, 2, 0},
                                           OverBudgetCase{"ALargerCallFailsForASmallOne", 6, 1, 1, 3, 1},
                                           OverBudgetCase{"TheChargingCallHoldsTheMost", 1, 1, 6, 3, 3},
                                           OverBudgetCase{"TheSecondHoldsTheMost", 1, 5, 2, 3, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryAccountTest, WhatAFailedCallStillHoldsDoesNotFailAnother)
{
    auto account = std::make_shared<MemoryAccount>(10 * mib, 10 * mib);
    auto large = account->open_call();
    auto small = account->open_call();
    large->charge(8 * mib);
    small->charge(1 * mib);
    EXPECT_THROW(large->charge(2 * mib), MemoryExhausted);  // 11 MiB: the large one goes
    small->charge(1 * mib);                                 // its memory is on its way back
    EXPECT_FALSE(small->failed());
    EXPECT_EQ(account->calls_failed_for_budget(), 1u);
}

TEST(MemoryAccountTest, ConnectionsBytesFillTheBudgetWithoutFailingACall)
{
    auto account = std::make_shared<MemoryAccount>(4 * mib, 4 * mib);
    account->charge(5 * mib);
    EXPECT_TRUE(account->spent());
    EXPECT_EQ(account->room(), 0u);
    auto call = account->open_call();
    EXPECT_NO_THROW(call->charge(10));  // holds nothing to speak of: the connections are reclaimed instead
    account->release(5 * mib);
    EXPECT_FALSE(account->spent());
}

TEST(MemoryAccountTest, AHookSetAfterTheFailureRunsAtOnce)
{
    auto account = std::make_shared<MemoryAccount>(4 * mib, 1 * mib);
    auto call = account->open_call();
    EXPECT_THROW(call->charge(2 * mib), MemoryExhausted);
    bool aborted = false;
    call->on_failure([&] { aborted = true; });
    EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace quillmarsh::util

namespace quillmarsh::util {
namespace {

// The account wakes whoever waits on it as it crosses its mark, each way once per crossing: up
// (spent) from a connection's bytes or a call's, down (room) as they go back.
TEST(MemoryAccountTest, WakesOnceEachTimeItCrossesItsMark)
{
    constexpr std::size_t step = CallMemory::report_step;  // a call's charge reaches the account at once
    const auto account = std::make_shared<MemoryAccount>(4 * step, 4 * step);
    int spent = 0;
    int room = 0;
    account->on_room(2 * step, [&room] { ++room; });
    account->on_spent([&spent] { ++spent; });
    account->charge(2 * step - 1);
    EXPECT_EQ(spent, 0);
    account->charge(1);
    account->charge(10);
    EXPECT_EQ(spent, 1) << "at the mark, and not again above it";
    account->release(11);
    EXPECT_EQ(room, 1);
    {
        const auto call = account->open_call();
        call->charge(step);
        EXPECT_EQ(spent, 2) << "a call's charge crosses it too";
    }
    EXPECT_EQ(room, 2);
}

}  // namespace
}  // namespace quillmarsh::util
