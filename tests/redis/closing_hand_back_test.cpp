// A closed Redis connection's slot goes back to the budget only once Redis has seen it closed.

#include "quillmarsh/redis/redis_connection_budget.hpp"
#include "quillmarsh/redis/store_connection.hpp"
#include "store_test_helpers.hpp"
#include "support/run_awaitable.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace quillmarsh::redis {
namespace {

namespace asio = boost::asio;

// The two readings that show the order of events: the slots in use right after our close, and the
// clients Redis still lists once the slot is free.
struct SeenAroundTheClose {
    std::size_t in_use_at_close = 0;
    std::size_t redis_clients_when_given_back = 0;
};

// The budget and the fixture are passed as plain pointers, so both must outlive the coroutine; the
// test holds them until run_awaitable has returned.
asio::awaitable<SeenAroundTheClose> close_one(StoreClient client, const RedisConnectionBudget* budget,
                                              qm_test::TestRedis* redis)
{
    const Command ping{"PING"};
    {
        // The end of this block destroys the connection, which is the close being tested.
        StoreConnection connection = co_await StoreConnection::open(std::move(client));
        co_await connection.command(ping);
    }
    SeenAroundTheClose seen;
    // Read with no co_await since the close, before this coroutine gives way to other work.
    seen.in_use_at_close = budget->in_use();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Each wait lets the executor run what the close left behind. The limit of 2000 tries, at
    // least two seconds, turns a slot that never returns into a failed check, not a hang.
    for (int tries = 0; tries < 2000 && budget->in_use() != 0; ++tries) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    seen.redis_clients_when_given_back = redis->other_clients().size();
    co_return seen;
}

TEST(ClosingHandBack, TheSlotComesBackOnceRedisHasSeenTheClose)
{
    qm_test::TestRedis redis;
    // With a single slot, in_use is 1 until the hand-back and 0 after it.
    auto budget = std::make_shared<RedisConnectionBudget>(1);
    StoreClient client = qm_test::client_for(redis.url());
    client.slots = budget;
    const SeenAroundTheClose seen = qm_test::run_awaitable(close_one(client, budget.get(), &redis));
    EXPECT_EQ(seen.in_use_at_close, 1u) << "given back at our close, before Redis saw it";
    EXPECT_EQ(budget->in_use(), 0u);
    EXPECT_EQ(seen.redis_clients_when_given_back, 0u) << "given back while Redis still counted the connection";
}

}  // namespace
}  // namespace quillmarsh::redis
