// The one line every shared unit is waited for in: the order it serves in (not behind first, the
// fewest held next, then arrival), a release waking exactly one waiter, withdrawn and timed-out
// waiters leaving it holding nothing, and many threads taking and giving back at once.
#include "quillmarsh/util/fair_line.hpp"
#include "quillmarsh/util/fair_line_wait.hpp"

#include "support/cancellation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A script played against one line. Places are letters, each asking one unit per turn unless
// sized otherwise; the steps, separated by blanks:
//   a+  a takes a turn and gets it at once        a?  a asks and must wait
//   a<  a gives one turn back                     a~  a withdraws a turn it waits for
//   a#  a has no turn waiting to withdraw
//   a!  a is behind from now                      a=  a is not behind any more
//   a-  a's party goes (its place with it)        r2  two handed-over units come back
//   a>  a hands its units over to its party
// `woken` is every grant told, in order; `taken` and `waiting` are the line's at the end.
struct Script {
    std::string name;
    std::size_t units;
    std::size_t kept;
    std::map<char, std::size_t> sizes;
    std::string steps;
    std::string woken;
    std::size_t taken;
    std::size_t waiting;
};

class Played {
public:
    explicit Played(const Script& script) : line_(script.units, script.kept), sizes_(script.sizes) {}

    // The first step that did not go as written, or empty.
    std::string play(const std::string& steps)
    {
        std::istringstream words(steps);
        std::string step;
        while (words >> step) {
            if (!apply(step)) {
                return step;
            }
        }
        return {};
    }

    const std::string& woken() const { return woken_; }
    const FairLine& line() const { return line_; }

private:
    FairLine::Place& place(char name)
    {
        auto& slot = places_[name];
        if (!slot) {
            const auto size = sizes_.find(name);
            slot = std::make_unique<FairLine::Place>(line_, size == sizes_.end() ? 1 : size->second,
                                                     [this, name] { woken_ += name; });
        }
        return *slot;
    }

    bool apply(const std::string& step)
    {
        const char name = step[0];
        if (name == 'r') {
            line_.release(std::stoul(step.substr(1)));
            return true;
        }
        switch (step[1]) {
            case '+': return place(name).take_or_wait();
            case '?': return !place(name).take_or_wait();
            case '<': place(name).give_back(); return true;
            case '~': return place(name).withdraw();
            case '#': return !place(name).withdraw();
            case '!': place(name).set_behind(true); return true;
            case '=': place(name).set_behind(false); return true;
            case '-': places_.erase(name); return true;
            case '>': place(name).hand_over(); return true;
        }
        return false;
    }

    FairLine line_;
    std::map<char, std::size_t> sizes_;
    std::map<char, std::unique_ptr<FairLine::Place>> places_;
    std::string woken_;
};

const Script scripts[] = {
    {"ArrivalOrder", 1, 0, {}, "a+ b? c? d? a< b< c<", "bcd", 1, 0},
    {"ReleaseWakesExactlyOne", 1, 0, {}, "a+ b? c? d? a<", "b", 1, 2},
    {"ReleaseWithNobodyWaitingKeepsTheUnitFree", 2, 0, {}, "a+ a< b+ b+ b< b< c+ c+", "", 2, 0},
    {"NotBehindFirstThenInTurn", 1, 0, {}, "a+ b! b? c? a< c<", "cb", 1, 0},
    {"BehindWhileWaitingIsOvertaken", 1, 0, {}, "a+ b? c? b! a< c< b=", "cb", 1, 0},
    {"FewestHeldFirst", 2, 0, {}, "a+ a+ a? a? b? c? a< a< b<", "bac", 2, 1},
    {"WaitingTurnsOfOnePlaceKeepTheirArrival", 1, 0, {}, "a+ b? b? c? a< b<", "bb", 1, 1},
    {"WithdrawnWhileWaitingHoldsNothing", 1, 0, {}, "a+ b? b~ a<", "", 0, 0},
    {"WithdrawingNothingSaysSo", 1, 0, {}, "a+ b? a< b#", "b", 1, 0},
    {"APlaceGoneWaitingLeavesTheLine", 1, 0, {}, "a+ b? c? b- a<", "c", 1, 0},
    {"APlaceGoneHoldingGivesItsUnitsBack", 1, 0, {}, "a+ b? a-", "b", 1, 0},
    {"TheHeadHoldsBackSmallerTurnsBehindIt", 3, 0, {{'p', 2}}, "a+ b+ p? c? a< c~ b<", "p", 2, 0},
    {"AWithdrawnHeadLetsThoseBehindIn", 2, 0, {{'p', 2}}, "a+ p? c? p~", "c", 2, 0},
    {"HandedOverUnitsComeBackByRelease", 2, 0, {{'p', 2}}, "p+ p> p- a? r2", "a", 1, 0},
    {"KeptUnitsOnlyForPlacesHoldingNothing", 1, 1, {}, "a+ a? b+ c? b< a<", "ca", 2, 0},
    {"KeptUnitsNeverForPlacesBehind", 1, 1, {}, "a+ b! b? c+ c< b= ", "b", 2, 0},
    {"AKeptUnitGoesBackFirst", 1, 1, {}, "a+ b+ a< b+ b< e! e? c+", "", 2, 1},
};

class FairLineScripts : public testing::TestWithParam<Script> {};

TEST_P(FairLineScripts, ServeInTheirOrder)
{
    const Script& script = GetParam();
    Played played(script);
    EXPECT_EQ(played.play(script.steps), "") << "the step that did not go as written";
    EXPECT_EQ(played.woken(), script.woken);
    EXPECT_EQ(played.line().taken(), script.taken);
    EXPECT_EQ(played.line().waiting(), script.waiting);
}

INSTANTIATE_TEST_SUITE_P(Steps, FairLineScripts, testing::ValuesIn(scripts),
                         [](const auto& info) { return info.param.name; });

// ---- coroutines waiting ----------------------------------------------------------------------

asio::awaitable<void> wait_in(const FairLine* line, std::size_t units,
                              std::optional<std::chrono::steady_clock::time_point> deadline = {})
{
    co_await wait_for_units(*line, units, deadline);
}

TEST(FairLineWait, ResumesWithTheUnitsOnceGivenBack)
{
    asio::io_context io;
    FairLine line(1);
    FairLine::Place holder(line, 1, {});
    ASSERT_TRUE(holder.take_or_wait());
    auto waited = asio::co_spawn(io, wait_in(&line, 1), asio::use_future);
    io.poll();
    EXPECT_EQ(line.waiting(), 1u);
    std::thread([&holder] { holder.give_back(); }).join();  // another thread gives it back
    io.restart();
    io.run();
    EXPECT_NO_THROW(waited.get());
    EXPECT_EQ(line.taken(), 1u) << "the unit is the waiter's, held by no place";
    line.release(1);
    EXPECT_EQ(line.taken(), 0u);
}

// Cancelled or past its deadline, a waiter leaves the line holding nothing, and the next one in
// line is served by the unit given back.
TEST(FairLineWait, ACancelledWaiterLeavesHoldingNothing)
{
    asio::io_context io;
    FairLine line(1);
    FairLine::Place holder(line, 1, {});
    ASSERT_TRUE(holder.take_or_wait());
    qm_test::Cancellable<void> waiter(io, wait_in(&line, 1));
    io.poll();
    EXPECT_EQ(line.waiting(), 1u);
    waiter.cancel();
    io.restart();
    io.run();
    ASSERT_TRUE(waiter.ended());
    EXPECT_EQ(waiter.ending(), qm_test::Ending::Aborted);
    EXPECT_EQ(line.waiting(), 0u);
    holder.give_back();
    EXPECT_EQ(line.taken(), 0u);
}

TEST(FairLineWait, AWaiterPastItsDeadlineLeavesHoldingNothing)
{
    asio::io_context io;
    FairLine line(1);
    FairLine::Place holder(line, 1, {});
    ASSERT_TRUE(holder.take_or_wait());
    auto late = asio::co_spawn(io, wait_in(&line, 1, std::chrono::steady_clock::now() + 20ms), asio::use_future);
    auto next = asio::co_spawn(io, wait_in(&line, 1), asio::use_future);
    const auto guard = std::chrono::steady_clock::now() + 20s;  // against a hang, not a speed check
    while (late.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < guard) {
        io.run_one_for(10ms);
    }
    try {
        late.get();
        ADD_FAILURE() << "granted past its deadline";
    } catch (const boost::system::system_error& failure) {
        EXPECT_EQ(failure.code(), asio::error::timed_out);
    }
    EXPECT_EQ(line.waiting(), 1u);
    holder.give_back();
    io.restart();
    io.run();
    EXPECT_NO_THROW(next.get());
    EXPECT_EQ(line.taken(), 1u) << "the next one got it; the late one holds nothing";
}

// A waiter granted before its deadline keeps its units: the deadline only ends a wait.
TEST(FairLineWait, ADeadlineNotReachedChangesNothing)
{
    asio::io_context io;
    FairLine line(2);
    auto waited = asio::co_spawn(io, wait_in(&line, 2, std::chrono::steady_clock::now() + 1h), asio::use_future);
    io.run();  // the timer is cancelled, or run() would not return
    EXPECT_NO_THROW(waited.get());
    EXPECT_EQ(line.taken(), 2u);
}

// ---- many threads ----------------------------------------------------------------------------

// Threads take, wait, withdraw and give back at once: never more held than there are units, and
// every grant told reaches its waiter (no lost wake-up), so every thread finishes.
TEST(FairLineThreads, NeverGrantMoreThanThereIsAndLoseNoWakeUp)
{
    constexpr std::size_t units = 3;
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    FairLine line(units);
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::atomic<int> withdrawn{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            std::binary_semaphore granted(0);
            FairLine::Place place(line, 1, [&granted] { granted.release(); });
            for (int round = 0; round < rounds; ++round) {
                if (!place.take_or_wait()) {
                    if ((round + t) % 7 == 0 && place.withdraw()) {
                        ++withdrawn;
                        continue;
                    }
                    granted.acquire();
                }
                const int now = ++holding;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --holding;
                place.give_back();
            }
        });
    }
    for (auto& thread : running) {
        thread.join();
    }
    EXPECT_LE(most.load(), static_cast<int>(units));
    EXPECT_EQ(line.taken(), 0u);
    EXPECT_EQ(line.waiting(), 0u);
}

}  // namespace
}  // namespace quillmarsh::util
