// The process-wide budget of Redis connections: arrival order, cancellation, slots held for a call.

#include "quillmarsh/redis/redis_connection_budget.hpp"
#include "quillmarsh/redis/store_error.hpp"

#include "support/cancellation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::redis {
namespace {

namespace asio = boost::asio;

// Runs what is ready; the context may have run out of work (and stopped) in an earlier round.
void run_ready(asio::io_context& io)
{
    io.restart();
    io.poll();
}

template <typename T>
bool is_ready(const std::future<T>& result)
{
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

asio::awaitable<std::shared_ptr<RedisSlotSource>> reserve_from(RedisConnectionBudget* budget, std::size_t count)
{
    co_return co_await budget->reserve(count);
}

asio::awaitable<RedisConnectionSlot> take_from(RedisSlotSource* source) { co_return co_await source->take(); }

TEST(RedisConnectionBudget, ServesWaitersInArrivalOrder)
{
    asio::io_context io;
    RedisConnectionBudget budget(2);
    auto first = asio::co_spawn(io, take_from(&budget), asio::use_future);
    run_ready(io);
    ASSERT_TRUE(is_ready(first));
    std::optional<RedisConnectionSlot> held = first.get();

    // One slot is free, but the pair asked first: the single slot asked later waits behind it.
    auto pair = asio::co_spawn(io, reserve_from(&budget, 2), asio::use_future);
    auto single = asio::co_spawn(io, take_from(&budget), asio::use_future);
    run_ready(io);
    EXPECT_FALSE(is_ready(pair));
    EXPECT_FALSE(is_ready(single));
    EXPECT_EQ(budget.waiting(), 2u);

    held.reset();
    run_ready(io);
    ASSERT_TRUE(is_ready(pair));
    EXPECT_FALSE(is_ready(single));
    std::shared_ptr<RedisSlotSource> reserved = pair.get();
    EXPECT_EQ(budget.in_use(), 2u);

    reserved.reset();
    run_ready(io);
    ASSERT_TRUE(is_ready(single));
    single.get();  // taken and given back at once
    run_ready(io);
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(RedisConnectionBudget, ACancelledWaiterLeavesTheQueueAndLetsTheNextOneIn)
{
    asio::io_context io;
    RedisConnectionBudget budget(2);
    auto first = asio::co_spawn(io, take_from(&budget), asio::use_future);
    run_ready(io);
    RedisConnectionSlot held = first.get();

    qm_test::Cancellable pair(io, reserve_from(&budget, 2));
    auto single = asio::co_spawn(io, take_from(&budget), asio::use_future);
    run_ready(io);
    ASSERT_FALSE(is_ready(single));

    pair.cancel();
    run_ready(io);
    ASSERT_TRUE(pair.ended());
    EXPECT_EQ(pair.ending(), qm_test::Ending::Aborted);
    ASSERT_TRUE(is_ready(single));  // the pair no longer holds it back
    RedisConnectionSlot second = single.get();
    EXPECT_EQ(budget.in_use(), 2u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(RedisConnectionBudget, ReservedSlotsAreLentOneConnectionAtATimeAndReturnTogether)
{
    asio::io_context io;
    RedisConnectionBudget budget(3);
    auto pair = asio::co_spawn(io, reserve_from(&budget, 2), asio::use_future);
    run_ready(io);
    std::shared_ptr<RedisSlotSource> reserved = pair.get();

    std::vector<std::future<RedisConnectionSlot>> taken;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(asio::co_spawn(io, take_from(reserved.get()), asio::use_future));
    }
    run_ready(io);
    std::optional<RedisConnectionSlot> own = taken[0].get();
    RedisConnectionSlot beside = taken[1].get();
    EXPECT_THROW(taken[2].get(), StoreError);  // never a wait: a third at once is the caller's fault

    own.reset();  // a slot given back is lent again
    auto again = asio::co_spawn(io, take_from(reserved.get()), asio::use_future);
    run_ready(io);
    RedisConnectionSlot own_again = again.get();
    EXPECT_EQ(budget.in_use(), 2u);

    // Closed on our side but not yet seen closed by Redis: the slot still counts, and the next
    // connection waits for it rather than failing.
    own_again.mark_closing();
    auto after_close = asio::co_spawn(io, take_from(reserved.get()), asio::use_future);
    run_ready(io);
    EXPECT_FALSE(is_ready(after_close));
    own_again = RedisConnectionSlot();
    run_ready(io);
    ASSERT_TRUE(is_ready(after_close));
    EXPECT_NO_THROW(after_close.get());
    EXPECT_EQ(budget.in_use(), 2u);

    reserved.reset();  // the slot still lent keeps the pair out of the budget
    EXPECT_EQ(budget.in_use(), 2u);
    beside = RedisConnectionSlot();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_THROW(RedisConnectionBudget(0), std::invalid_argument);
}

}  // namespace
}  // namespace quillmarsh::redis
