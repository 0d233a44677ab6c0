// Whom a spent memory account disconnects: the stalest first, the largest among those stalled as
// long, never a connection that moved recently, holds little or is on its way out already, and no
// more than takes the account to three quarters of its budget.
#include "server/limits.hpp"
#include "server/reclaim_choice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillmarsh::api::server {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;

struct Holder {
    std::size_t held;
    ReclaimClock::duration stalled_for;
    bool reclaimed = false;
};

struct ReclaimCase {
    std::string name;
    std::size_t charged;  // the whole account: the holders and the calls
    std::vector<Holder> holders;
    std::vector<std::size_t> chosen;
};

void PrintTo(const ReclaimCase& c, std::ostream* os) { *os << c.name; }

class Reclaim : public ::testing::TestWithParam<ReclaimCase> {};

TEST_P(Reclaim, ChoosesTheStalestLargestHolders)
{
    const auto now = ReclaimClock::now();
    std::vector<HolderView> views;
    for (const Holder& holder : GetParam().holders) {
        views.push_back(
            {.held = holder.held, .last_progress = now - holder.stalled_for, .reclaimed = holder.reclaimed});
    }
    EXPECT_EQ(choose_reclaimed(views, GetParam().charged, 100 * MiB, now), GetParam().chosen);
}

const auto stalled = limits::stall_before_reclaim;
const auto small = limits::smallest_reclaimed_holding;

INSTANTIATE_TEST_SUITE_P(
    Table, Reclaim,
    ::testing::Values(
        ReclaimCase{"RoomLeftNobody", 99 * MiB, {{50 * MiB, 10s}, {49 * MiB, 10s}}, {}},
        // 100 MiB spent: the low-water mark is 75 MiB, so 25 MiB must go.
        ReclaimCase{"StalestThenLargestUntilLowWater",
                    100 * MiB,
                    {{30 * MiB, 0s}, {10 * MiB, 5s}, {20 * MiB, 2s}, {15 * MiB, 2s}, {25 * MiB, stalled / 2}},
                    {1, 2}},
        ReclaimCase{"StalledJustLongEnough", 100 * MiB, {{30 * MiB, stalled}, {70 * MiB, stalled - 1ms}}, {0}},
        ReclaimCase{"SmallHoldingsNever", 100 * MiB, {{small - 1, 10s}, {small, 10s}}, {1}},
        ReclaimCase{"AskedAlreadyNotTwice", 100 * MiB, {{40 * MiB, 10s, true}, {10 * MiB, 5s}, {10 * MiB, 4s}}, {1, 2}},
        // The calls hold most of the account: the stalled connections go, all of them if need be
        // (the account fails the largest call itself).
        ReclaimCase{"CallsFillTheAccount", 120 * MiB, {{1 * MiB, 1s}, {2 * MiB, 1s}, {3 * MiB, 0s}}, {1, 0}},
        ReclaimCase{"NoneStalled", 100 * MiB, {{50 * MiB, 0s}, {50 * MiB, 100ms}}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmarsh::api::server
