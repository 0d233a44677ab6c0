// A call cancelled while it waits on the store (deadline, client reset) lets its connections go at
// once, and a ranking's temporary union does not outlive the call.

#include "query_store.hpp"
#include "support/cancellation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace quillmarsh::api {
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
        {"a report", [&] { return cancel_when(stats.get(wire::ClientRequest{"203.0.113.7"}, {}), after(300ms)); }},
        {"a block listing",
         [&] {
             return cancel_when(stats.blocks(wire::BlockRequest{{}, 24}, {}), after(300ms));
         }},
    };
    for (const auto& c : cases) {
        // Held commands keep the call waiting on its first reply.
        ASSERT_FALSE(redis().command({"CLIENT", "PAUSE", "1500", "ALL"}).is_error()) << c.what;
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
    ASSERT_FALSE(redis().command({"CLIENT", "PAUSE", "1500", "WRITE"}).is_error());
    EXPECT_EQ(cancel_when(stats.top(wire::TopRequest{10}, {}), after(300ms)), Ending::Aborted);

    // The call ended at once; the delete it left behind ran once the store took writes again.
    const Commands sent = sent_commands(monitor);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().at(0), "DEL");
    EXPECT_THAT(sent.back().at(1), ::testing::StartsWith("temp_"));
    EXPECT_TRUE(redis().command({"KEYS", "temp_*"}).elements.empty());
    EXPECT_THAT(redis().other_clients(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillmarsh::api
