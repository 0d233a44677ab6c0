// A call cancelled while it waits on the store (deadline, client reset) lets its connections go at
// once, a ranking's temporary union does not outlive the call, and the delete it leaves behind
// gives up on a stalled store.

#include "queries/temp_key_cleanup.hpp"
#include "query_store.hpp"
#include "support/call_memory.hpp"
#include "support/cancellation.hpp"

#include "quillmarsh/redis/redis_connection_budget.hpp"

#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quillmarsh::api::queries {
namespace {

using namespace qm_test;
using namespace std::chrono_literals;

using CancellationTest = StoreTest;

TEST_F(CancellationTest, ACancelledCallOnOneConnectionClosesIt)
{
    const ClientStats stats = stats_at(nine_oh_seven);
    struct Case {
        std::string what;
        std::function<Ending()> cancelled_while_waiting;
    };
    const std::vector<Case> cases = {
        {"a report",
         [&] {
             return cancel_when(stats.get(wire::ClientRequest{"203.0.113.7"}, {}, qm_test::unbounded_call_memory()),
                                after(300ms));
         }},
        {"a block listing",
         [&] {
             return cancel_when(stats.blocks(wire::BlockRequest{{}, 24}, {}, qm_test::unbounded_call_memory()),
                                after(300ms));
         }},
    };
    for (const auto& c : cases) {
        // Held commands keep the call waiting on its first reply.
        ASSERT_FALSE(is_error(redis().command({"CLIENT", "PAUSE", "1500", "ALL"}))) << c.what;
        EXPECT_EQ(c.cancelled_while_waiting(), Ending::Aborted) << c.what;
        // Answered once the pause is over: the call's connection is gone by then.
        EXPECT_THAT(redis().other_clients(), ::testing::IsEmpty()) << c.what;
    }
}

TEST_F(CancellationTest, ARankingCancelledDuringItsUnionLeavesNoKeyBehind)
{
    zadd("0906_hits", "150", "192.0.2.1");
    const ClientStats stats = stats_at(nine_oh_seven);
    Monitor monitor(redis());
    // Writes are held: the union waits, reads (CLIENT LIST, KEYS) go on.
    ASSERT_FALSE(is_error(redis().command({"CLIENT", "PAUSE", "1500", "WRITE"})));
    EXPECT_EQ(cancel_when(stats.top(wire::TopRequest{10}, {}, qm_test::unbounded_call_memory()), after(300ms)),
              Ending::Aborted);

    // The call ended at once; the delete it left behind ran once the store took writes again.
    const Commands sent = sent_commands(monitor);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().at(0), "DEL");
    EXPECT_THAT(sent.back().at(1), ::testing::StartsWith("temp_"));
    EXPECT_TRUE(redis().command({"KEYS", "temp_*"}).elements.empty());
    EXPECT_THAT(redis().other_clients(), ::testing::IsEmpty());
}

TEST_F(CancellationTest, ADeleteLeftBehindGivesUpOnAStalledStoreAndGivesItsConnectionBack)
{
    const auto budget = std::make_shared<redis::RedisConnectionBudget>(2);
    redis::StoreClient store = redis::init_client(redis().url());
    store.slots = budget;
    // Writes are held far longer than the delete may wait.
    ASSERT_FALSE(is_error(redis().command({"CLIENT", "PAUSE", "20000", "WRITE"})));

    boost::asio::io_context io;
    {
        TempKeyCleanup cleanup(io.get_executor(), store, "temp_left_behind", nullptr, 300ms);
        cleanup.arm();
    }
    // Runs until the delete has ended, or gives up long before the pause would end it.
    io.run_for(5s);
    const bool gave_up = io.stopped();
    const std::size_t still_held = budget->in_use();
    const auto clients = redis().other_clients();
    ASSERT_FALSE(is_error(redis().command({"CLIENT", "UNPAUSE"})));

    EXPECT_TRUE(gave_up) << "the delete still waits on the stalled store";
    EXPECT_EQ(still_held, 0U);
    EXPECT_THAT(clients, ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillmarsh::api::queries
