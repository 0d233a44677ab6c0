// What the connections hold, charged to the one memory account: what they report adds up there,
// and a look at a spent account takes room back from the stalest, largest holders first (the
// choice itself is tabled in reclaim_choice_test), while a look at an account with room, or the
// account falling below its budget, resumes the connections that were held back.
#include "server/connection_holdings.hpp"
#include "server/limits.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::api::server {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionHoldings::Clock;

constexpr std::size_t MiB = 1024 * 1024;

struct Holder final : BudgetHolder {
    void reclaim() override { ++reclaims; }
    void resume() override { ++resumes; }
    void reserve_granted() override { ++reserve_grants; }
    int reclaims = 0;
    int resumes = 0;
    int reserve_grants = 0;
};

struct Connections {
    explicit Connections(std::size_t limit)
        : account(std::make_shared<util::MemoryAccount>(limit, limit)),
          budget(std::make_shared<ConnectionHoldings>(account))
    {}

    // A connection that holds `held` and last took something `stalled_for` before `now`.
    Holder& add(std::size_t held, Clock::duration stalled_for, bool waiting = false)
    {
        holders.push_back(std::make_shared<Holder>());
        shares.push_back(budget->join(io.get_executor(), holders.back()));
        shares.back()->report({}, true, false, now - stalled_for);
        shares.back()->report({.request_bytes = held}, false, waiting, now);
        return *holders.back();
    }

    std::vector<int> reclaimed() const
    {
        std::vector<int> which;
        for (std::size_t i = 0; i < holders.size(); ++i) {
            if (holders[i]->reclaims > 0) {
                which.push_back(static_cast<int>(i));
            }
        }
        return which;
    }

    void look()
    {
        budget->look(now);
        deliver();
    }

    void deliver()
    {
        io.restart();
        io.poll();
    }

    boost::asio::io_context io;
    Clock::time_point now = Clock::now();
    std::shared_ptr<util::MemoryAccount> account;
    std::shared_ptr<ConnectionHoldings> budget;
    std::vector<std::shared_ptr<Holder>> holders;
    std::vector<std::shared_ptr<ConnectionHoldings::Share>> shares;
};

TEST(ConnectionHoldings, AreChargedToTheAccountAndGoBackWhenTheConnectionsGo)
{
    Connections connections(100 * MiB);
    connections.add(60 * MiB, 0s);
    EXPECT_FALSE(connections.budget->spent());
    connections.add(40 * MiB, 0s);
    EXPECT_EQ(connections.budget->held(), 100 * MiB);
    EXPECT_EQ(connections.account->charged(), 100 * MiB);
    EXPECT_TRUE(connections.budget->spent());
    connections.shares.back()->report({.request_bytes = 4 * MiB, .answer_bytes = 6 * MiB}, true, false,
                                      connections.now);
    EXPECT_EQ(connections.budget->held(), 70 * MiB);
    EXPECT_EQ(connections.budget->answer_bytes(), 6 * MiB);
    EXPECT_EQ(connections.account->charged(), 70 * MiB);
    connections.shares.clear();
    EXPECT_EQ(connections.budget->held(), 0u);
    EXPECT_EQ(connections.account->charged(), 0u);
}

// New calls find the account spent a sixteenth before its budget: the calls running finish in
// that room instead of failing at the line.
TEST(ConnectionHoldings, CountTheAccountSpentASixteenthBeforeItsBudget)
{
    Connections connections(160 * MiB);
    EXPECT_EQ(connections.budget->admission_mark(), 150 * MiB);
    connections.add(150 * MiB - 1, 0s);
    EXPECT_FALSE(connections.budget->spent());
    connections.add(1, 0s);
    EXPECT_TRUE(connections.budget->spent());
    EXPECT_FALSE(connections.account->spent()) << "the account itself has room: no call fails";
}

// One account: what the calls hold spends it for the connections too, so a connection that holds
// little still finds it spent, and its room comes back when the calls let go.
TEST(ConnectionHoldings, ShareTheBudgetWithTheCalls)
{
    Connections connections(100 * MiB);
    auto call = connections.account->open_call();
    call->charge(99 * MiB);
    Holder& waiting = connections.add(1 * MiB, 0s, true);  // held back: it found the account spent
    EXPECT_TRUE(connections.budget->spent());
    connections.look();
    EXPECT_EQ(waiting.resumes, 0) << "no room yet";
    call.reset();
    EXPECT_FALSE(connections.budget->spent());
    connections.look();
    EXPECT_EQ(waiting.resumes, 1);
}

// While spent, calls start from the reserve one at a time, and a reserve given back goes to the
// connection that asked for it first, not to the one that gave it back and asks again.
TEST(ConnectionHoldings, HandTheReserveOnInTurn)
{
    Connections connections(100 * MiB);
    connections.add(0, 0s);
    connections.add(0, 0s);
    connections.add(0, 0s);
    ConnectionHoldings::Share& first = *connections.shares[0];
    ConnectionHoldings::Share& second = *connections.shares[1];
    ConnectionHoldings::Share& third = *connections.shares[2];
    EXPECT_TRUE(first.take_reserve());
    EXPECT_FALSE(second.take_reserve());
    EXPECT_FALSE(third.take_reserve());
    EXPECT_FALSE(second.take_reserve()) << "asking twice keeps its turn";
    first.return_reserve();
    EXPECT_FALSE(first.take_reserve()) << "handed on, not free";
    connections.deliver();
    EXPECT_EQ(connections.holders[1]->reserve_grants, 1);
    EXPECT_EQ(connections.holders[2]->reserve_grants, 0);

    second.return_reserve();
    connections.deliver();
    EXPECT_EQ(connections.holders[2]->reserve_grants, 1);
    connections.shares[2].reset();  // gone with the reserve: it goes on to `first`
    connections.deliver();
    EXPECT_EQ(connections.holders[0]->reserve_grants, 1);
    first.return_reserve();
    EXPECT_TRUE(second.take_reserve()) << "nobody in line: free again";
    EXPECT_EQ(connections.budget->reserve_starts(), 5u);
}

// A connection whose answers wait unread for its peer asks in vain before one whose peer took
// everything: the ordinary client's call goes through the reserve first.
TEST(ConnectionHoldings, HandTheReserveFirstToAConnectionWithNoAnswerWaiting)
{
    Connections connections(100 * MiB);
    connections.add(0, 0s);
    connections.add(0, 0s);
    connections.add(0, 0s);
    connections.shares[1]->report({.answer_bytes = 512 * 1024}, false, true, connections.now);
    EXPECT_TRUE(connections.shares[0]->take_reserve());
    EXPECT_FALSE(connections.shares[1]->take_reserve());  // unread answers, asked first
    EXPECT_FALSE(connections.shares[2]->take_reserve());  // nothing waiting, asked second
    connections.shares[0]->return_reserve();
    connections.deliver();
    EXPECT_EQ(connections.holders[2]->reserve_grants, 1);
    EXPECT_EQ(connections.holders[1]->reserve_grants, 0);
    connections.shares[2]->return_reserve();
    connections.deliver();
    EXPECT_EQ(connections.holders[1]->reserve_grants, 1) << "still served, in turn, when nobody else asks";
}

// The account falling below its budget wakes the connections held back, without a look.
TEST(ConnectionHoldings, AreResumedWhenTheAccountHasRoomAgain)
{
    Connections connections(100 * MiB);
    connections.account->on_room(connections.budget->admission_mark(),
                                 [budget = std::weak_ptr<ConnectionHoldings>(connections.budget)] {
                                     if (const auto holdings = budget.lock()) {
                                         holdings->resume_waiting();
                                     }
                                 });
    connections.add(100 * MiB, 0s);
    Holder& waiting = connections.add(0, 0s, true);
    ASSERT_TRUE(connections.budget->spent());
    connections.shares.front()->report({.request_bytes = 50 * MiB}, true, false, connections.now);
    connections.io.restart();
    connections.io.poll();
    EXPECT_EQ(waiting.resumes, 1);
}

// Room that came back between a connection's look at the account and its report woke nobody:
// the report itself sees the room, and the connection is resumed at once.
TEST(ConnectionHoldings, ResumeAConnectionThatReportsWaitingOnceThereIsRoom)
{
    Connections connections(100 * MiB);
    Holder& late = connections.add(1 * MiB, 0s, true);
    connections.deliver();
    EXPECT_EQ(late.resumes, 1);
}

// 100 MiB spent by five connections: the low-water mark is 75 MiB, so 25 MiB must go.
TEST(ConnectionHoldings, ReclaimsTheStalestAndLargestUntilBelowTheLowWaterMark)
{
    Connections connections(100 * MiB);
    connections.add(30 * MiB, 0s);                                // 0: busy, never taken
    connections.add(10 * MiB, 5s);                                // 1: stalled longest
    connections.add(20 * MiB, 2s);                                // 2: stalled as long as 3, larger
    connections.add(15 * MiB, 2s);                                // 3
    connections.add(25 * MiB, limits::stall_before_reclaim / 2);  // 4: not stalled long enough
    ASSERT_TRUE(connections.budget->spent());
    connections.look();
    EXPECT_EQ(connections.reclaimed(), (std::vector<int>{1, 2}));
    EXPECT_EQ(connections.budget->reclaimed(), 2u);

    // Still spent until the reclaimed connections close: they are not asked twice.
    connections.look();
    EXPECT_EQ(connections.holders[1]->reclaims, 1);
    EXPECT_EQ(connections.holders[3]->reclaims, 1);
}

// The look that reclaims is asked for, not polled: at the mark where a holding worth reclaiming
// has stalled long enough, while the account is spent, and not at all while it has room.
struct LookCase {
    std::string name;
    std::size_t budget_mib;
    std::vector<std::pair<std::size_t, Clock::duration>> holdings;  // bytes, stalled for
    bool look_first;                                                // then the look asks for the next
    std::optional<Clock::duration> due;                             // from `now`; none: nothing asked
};

class ConnectionHoldingsLooks : public testing::TestWithParam<LookCase> {};

TEST_P(ConnectionHoldingsLooks, AreAskedForAtTheStallMark)
{
    const LookCase& c = GetParam();
    Connections connections(c.budget_mib * MiB);
    std::optional<Clock::time_point> asked;
    connections.budget->on_look_due([&asked](Clock::time_point at) { asked = at; });
    for (const auto& [held, stalled_for] : c.holdings) {
        connections.add(held, stalled_for);
    }
    if (c.look_first) {
        asked.reset();
        connections.look();
    }
    if (c.due) {
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(*asked - connections.now, *c.due);
    } else {
        EXPECT_FALSE(asked.has_value());
    }
}

const auto stall = Clock::duration(limits::stall_before_reclaim);

INSTANTIATE_TEST_SUITE_P(
    Holdings, ConnectionHoldingsLooks,
    testing::Values(
        LookCase{"NothingWhileThereIsRoom", 100, {{10 * MiB, 0s}}, false, std::nullopt},
        LookCase{"AtTheMarkOfAHoldingThatSpendsIt", 100, {{100 * MiB, 100ms}}, false, stall - 100ms},
        LookCase{"AtTheEarliestMarkOfThoseStalling", 100, {{60 * MiB, 0s}, {40 * MiB, 300ms}}, false, stall - 300ms},
        LookCase{"NotForSmallHoldings",
                 1,
                 {{limits::smallest_reclaimed_holding - 1, 0s}, {1 * MiB, 1s}},
                 false,
                 -1s + stall},
        LookCase{"AfterALookAtTheNextMark", 100, {{60 * MiB, 2s}, {40 * MiB, 200ms}}, true, stall - 200ms},
        LookCase{"AfterALookOneStallLaterWhenNoneIsStalling", 100, {{100 * MiB, 2s}}, true, stall},
        LookCase{"NoneAfterALookWithRoom", 100, {{10 * MiB, 2s}}, true, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ConnectionHoldings, NeverReclaimsSmallHoldings)
{
    Connections connections(1 * MiB);
    for (int i = 0; i < 20; ++i) {
        connections.add(limits::smallest_reclaimed_holding - 1, 10s);
    }
    ASSERT_TRUE(connections.budget->spent());
    connections.look();
    EXPECT_TRUE(connections.reclaimed().empty());
}

TEST(ConnectionHoldings, ResumesTheConnectionsHeldBackOnceThereIsRoom)
{
    Connections connections(100 * MiB);
    Holder& waiting = connections.add(1 * MiB, 0s, true);
    Holder& not_waiting = connections.add(1 * MiB, 0s, false);
    connections.look();
    EXPECT_EQ(waiting.resumes, 1);
    EXPECT_EQ(not_waiting.resumes, 0);
    connections.look();  // told once for each time it reported waiting
    EXPECT_EQ(waiting.resumes, 1);
    EXPECT_EQ(waiting.reclaims + not_waiting.reclaims, 0);
}

}  // namespace
}  // namespace quillmarsh::api::server
