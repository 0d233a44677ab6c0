// What the queries may make the shared store hold: no more connections than the server's budget,
// and no temporary union that stays without an expiry, whatever fails or is cancelled.

#include "query_store.hpp"
#include "support/call_memory.hpp"
#include "support/cancellation.hpp"
#include "support/config_file.hpp"
#include "support/run_awaitable.hpp"

#include "quillmarsh/util/args.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace quillmarsh::api::queries {
namespace {

using namespace qm_test;

// Requests are built outside the coroutines: GCC 12 miscompiles braced lists of string literals
// inside a coroutine body.
boost::asio::awaitable<void> top_all(const ClientStats* stats)
{
    const wire::MultiClientResponse answer =
        co_await stats->top(wire::TopRequest{-1}, {}, qm_test::unbounded_call_memory());
    static_cast<void>(answer);
}

boost::asio::awaitable<void> get_one(const ClientStats* stats, wire::ClientRequest request)
{
    const wire::SingleClientResponse answer =
        co_await stats->get(std::move(request), {}, qm_test::unbounded_call_memory());
    static_cast<void>(answer);
}

// Runs every call on a strand of its own over two threads, so that calls overlap across threads as
// in the server, until all calls and whatever they left behind are done. Returns how many failed.
template <typename Start>
int run_calls(int count, Start start)
{
    boost::asio::io_context io;
    std::atomic<int> failed{0};
    for (int i = 0; i < count; ++i) {
        boost::asio::co_spawn(boost::asio::make_strand(io), start(i), [&failed](std::exception_ptr error) {
            if (error) {
                ++failed;
            }
        });
    }
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
    return failed.load();
}

// The temporary keys in the store that have no expiry.
std::vector<std::string> temp_keys_without_expiry(TestRedis& redis)
{
    std::vector<std::string> found;
    for (const auto& key : texts(redis.command({"KEYS", "temp_*"}))) {
        if (redis.command({"TTL", key}).integer == -1) {
            found.push_back(key);
        }
    }
    return found;
}

class StoreProtection : public StoreTest {
protected:
    void seed_candidates(int count)
    {
        for (int i = 1; i <= count; ++i) {
            zadd("0906_hits", "150", "192.0.2." + std::to_string(i));
        }
    }
};

TEST_F(StoreProtection, MoreCallsThanTheBudgetNeverHoldMoreConnections)
{
    constexpr std::size_t budget = 4;
    seed_candidates(5);
    const ClientStats stats = stats_at(nine_oh_seven, budget);
    // Writes are held for a while: the rankings pile up on their union, the reports go on.
    ASSERT_FALSE(is_error(redis().command({"CLIENT", "PAUSE", "400", "WRITE"})));

    std::atomic<bool> running{true};
    std::size_t most_seen = 0;
    std::thread sampler([&] {
        while (running) {
            most_seen = std::max(most_seen, redis().other_clients().size());
        }
    });
    const int failed = run_calls(32, [&stats](int i) {
        return i % 2 == 0 ? top_all(&stats) : get_one(&stats, wire::ClientRequest{"192.0.2.1"});
    });
    running = false;
    sampler.join();

    EXPECT_EQ(failed, 0);
    EXPECT_LE(most_seen, budget);
    EXPECT_GE(most_seen, 2u) << "the calls never pressed on the budget";
    EXPECT_TRUE(redis().command({"KEYS", "temp_*"}).elements.empty());
}

TEST_F(StoreProtection, AStoreOutOfConnectionsKeepsNoTemporaryKeyWithoutExpiry)
{
    seed_candidates(3);
    // The fixture's connection and a handful more: most one-shots and reports are refused.
    ASSERT_FALSE(is_error(redis().command({"CONFIG", "SET", "maxclients", "6"})));
    const ClientStats stats = stats_at(nine_oh_seven);
    run_calls(60, [&stats](int) { return top_all(&stats); });
    ASSERT_FALSE(is_error(redis().command({"CONFIG", "SET", "maxclients", "10000"})));
    EXPECT_THAT(temp_keys_without_expiry(redis()), ::testing::IsEmpty());
}

// ---- a store without EXPIRE, in a child process of its own (the configuration is built once) ----

// A top whose union holds a score that is no count: the call fails after its union has run.
void fail_after_the_union(TestRedis& store, const ClientStats& stats)
{
    store.command({"ZADD", "0906_hits", "150.5", "192.0.2.1"});
    try {
        run_awaitable(stats.top(wire::TopRequest{10}, {}, qm_test::unbounded_call_memory()));
        std::cerr << "the failing top answered\n";
    } catch (const std::exception&) {
    }
}

// A top cancelled while its union is held by a pause of the store's writes.
void cancel_during_the_union(TestRedis& store, const ClientStats& stats)
{
    store.command({"ZADD", "0906_hits", "150", "192.0.2.1"});
    store.command({"CLIENT", "PAUSE", "800", "WRITE"});
    // Runs the call, then the delete it left behind.
    const Ending ending = cancel_when(stats.top(wire::TopRequest{10}, {}, qm_test::unbounded_call_memory()),
                                      after(std::chrono::milliseconds(300)));
    if (ending != Ending::Aborted) {
        std::cerr << "the cancelled top " << ending << "\n";
    }
}

TEST(StoreWithoutExpire, FailedAndCancelledRankingsLeaveNoTemporaryKey)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string report;
            {
                set_local_zone(central_european_tz);
                TestRedis store(TestRedisOptions{"", {"--rename-command", "EXPIRE", ""}});
                const auto config = ConfigFile::for_store(store.url());
                quillmarsh::util::set_command_line({"quillmarsh-api-server", "-c", config.path_string()});
                const ClientStats stats = stats_at(nine_oh_seven);
                fail_after_the_union(store, stats);
                report +=
                    "after a failure: " + std::to_string(store.command({"KEYS", "temp_*"}).elements.size()) + "\n";
                store.flushall();
                cancel_during_the_union(store, stats);
                report +=
                    "after a cancellation: " + std::to_string(store.command({"KEYS", "temp_*"}).elements.size()) + "\n";
            }
            std::cerr << report << std::flush;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(::testing::HasSubstr("after a failure: 0\n"),
                         ::testing::HasSubstr("after a cancellation: 0\n")));
}

}  // namespace
}  // namespace quillmarsh::api::queries
