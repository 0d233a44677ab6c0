// The process-wide budget of held bytes: what the connections report adds up, and a look at a
// spent budget takes room back from the stalest, largest holders first, while a look at a budget
// with room resumes the connections that were held back.
#include "server/held_bytes.hpp"
#include "server/limits.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::api::server {
namespace {

using namespace std::chrono_literals;
using Clock = HeldBytes::Clock;

constexpr std::size_t MiB = 1024 * 1024;

struct Holder final : BudgetHolder {
    void reclaim() override { ++reclaims; }
    void resume() override { ++resumes; }
    int reclaims = 0;
    int resumes = 0;
};

struct Connections {
    explicit Connections(std::size_t limit) : budget(std::make_shared<HeldBytes>(limit)) {}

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
        io.restart();
        io.poll();
    }

    boost::asio::io_context io;
    Clock::time_point now = Clock::now();
    std::shared_ptr<HeldBytes> budget;
    std::vector<std::shared_ptr<Holder>> holders;
    std::vector<std::shared_ptr<HeldBytes::Share>> shares;
};

TEST(HeldBytes, AddsUpWhatTheConnectionsHoldAndGetsItBackWhenTheyGo)
{
    Connections connections(100 * MiB);
    connections.add(60 * MiB, 0s);
    EXPECT_FALSE(connections.budget->spent());
    connections.add(40 * MiB, 0s);
    EXPECT_EQ(connections.budget->held(), 100 * MiB);
    EXPECT_TRUE(connections.budget->spent());
    connections.shares.back()->report({.request_bytes = 10 * MiB}, true, false, connections.now);
    EXPECT_EQ(connections.budget->held(), 70 * MiB);
    connections.shares.clear();
    EXPECT_EQ(connections.budget->held(), 0u);
}

// 100 MiB spent by five connections: the low-water mark is 75 MiB, so 25 MiB must go.
TEST(HeldBytes, ReclaimsTheStalestAndLargestUntilBelowTheLowWaterMark)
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

TEST(HeldBytes, NeverReclaimsSmallHoldings)
{
    Connections connections(1 * MiB);
    for (int i = 0; i < 20; ++i) {
        connections.add(limits::smallest_reclaimed_holding - 1, 10s);
    }
    ASSERT_TRUE(connections.budget->spent());
    connections.look();
    EXPECT_TRUE(connections.reclaimed().empty());
}

TEST(HeldBytes, ResumesTheConnectionsHeldBackOnceThereIsRoom)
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
