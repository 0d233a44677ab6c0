#include "server/workers.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quillmarsh::api::server {
namespace {

bool runs_on(const CallPlace& place, const Workers& workers, std::size_t worker)
{
    return place.executor() == workers.executor(worker);
}

TEST(Workers, DefaultCountLeavesOneProcessorButKeepsAWorker)
{
    // One less than the processors, but at least one: 3 gives 2, while 0, 1 and 2 all give 1.
    const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {64, 63}};
    for (const auto& [processors, workers] : cases) {
        EXPECT_EQ(default_worker_count(processors), workers) << processors << " processors";
    }
    EXPECT_GE(available_processors(), 1u);
}

TEST(Workers, CallsStayHomeWhileHomeIsNotBusy)
{
    Workers workers(2);
    std::vector<CallPlace> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(workers.place_call(0));
        EXPECT_TRUE(runs_on(held.back(), workers, 0)) << "call " << i << ": an idle home keeps its calls";
    }
    held.push_back(workers.place_call(1));
    EXPECT_TRUE(runs_on(held.back(), workers, 1)) << "a connection on the other worker stays on it";
    EXPECT_EQ(workers.calls_in_flight(), 9u);

    held.clear();
    EXPECT_EQ(workers.calls_in_flight(), 0u) << "the places were given back";
}

// A home whose thread never waits hands its new calls to the worker with the fewest; once it waits
// again, they stay. Calls are placed every few milliseconds for up to two seconds, so a loaded
// machine that takes the spinning thread off its processor now and then only delays the answer.
TEST(Workers, BusyHomeHandsCallsToTheLeastLoadedWorker)
{
    Workers workers(2);
    std::vector<CallPlace> held;
    held.push_back(workers.place_call(0));
    held.push_back(workers.place_call(0));
    std::atomic<bool> spinning{true};
    std::promise<void> started;
    boost::asio::post(workers.executor(0), [&spinning, &started] {
        started.set_value();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (spinning.load() && std::chrono::steady_clock::now() < give_up) {
        }
    });
    started.get_future().wait();
    auto moved = [&] {
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            CallPlace place = workers.place_call(0);
            if (runs_on(place, workers, 1)) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(moved()) << "a call of the busy home went to the idle worker";
    spinning = false;
    auto stayed = [&] {
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            CallPlace place = workers.place_call(0);
            if (runs_on(place, workers, 0)) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(stayed()) << "once home waits again, its calls stay";
}

// Two objects on different workers, each holding the other's timer, both waiting: stopping must
// drop both queues before either context goes, whichever holds the last reference.
struct Pair {
    std::optional<boost::asio::steady_timer> on_first;
    std::optional<boost::asio::steady_timer> on_second;
};

TEST(Workers, StopDropsWorkThatHoldsObjectsOfAnotherWorker)
{
    Workers workers(2);
    auto pair = std::make_shared<Pair>();
    std::promise<void> armed;
    boost::asio::post(workers.executor(0), [&workers, pair, &armed] {
        pair->on_first.emplace(workers.executor(0), std::chrono::hours(1));
        pair->on_second.emplace(workers.executor(1), std::chrono::hours(1));
        // Both handlers copy the pointer to the object that owns the timers, a cycle that lasts
        // until the queued handlers are dropped.
        pair->on_first->async_wait([pair](boost::system::error_code) {});
        pair->on_second->async_wait([pair](boost::system::error_code) {});
        armed.set_value();
    });
    armed.get_future().wait();
    // The weak pointer must be taken before the reset, while the test still has a reference to
    // take it from.
    std::weak_ptr<Pair> watched = pair;
    pair.reset();
    workers.stop();
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace quillmarsh::api::server
