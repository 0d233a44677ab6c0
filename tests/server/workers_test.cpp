/*
 * Checks how calls are spread over workers and that stopping drops queued work. A CallPlace counts
 * towards its worker's load while it is held, so the placement test keeps the places in a vector
 * and compares executors to see where each call landed. The stop test queues hour-long timers and
 * watches their owner through a weak pointer.
 */
#include "server/workers.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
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

TEST(Workers, CallsStayHomeUntilAnotherWorkerCarriesLessThanHalf)
{
    Workers workers(2);
    std::vector<CallPlace> held;
    held.push_back(workers.place_call(0));
    EXPECT_TRUE(runs_on(held.back(), workers, 0)) << "an idle server keeps the call at home";
    held.push_back(workers.place_call(0));
    EXPECT_TRUE(runs_on(held.back(), workers, 1)) << "home has 1, the other 0: less than half";
    held.push_back(workers.place_call(0));
    EXPECT_TRUE(runs_on(held.back(), workers, 0)) << "1 and 1: even, home";
    // Worker 0 now holds 2 calls and worker 1 holds 1, so home is already the lighter one.
    held.push_back(workers.place_call(1));
    EXPECT_TRUE(runs_on(held.back(), workers, 1)) << "a connection on the other worker stays on it";

    held.clear();
    EXPECT_TRUE(runs_on(workers.place_call(1), workers, 1)) << "the places were given back";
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
