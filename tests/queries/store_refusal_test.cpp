// What the calls tell and count when the store refuses them: a store at its maxclients is a
// connection that could not be made, told in the store's words by every call, and a union that was
// refused or failed is neither a temporary key made nor one deleted.

#include "query_store.hpp"
#include "support/call_memory.hpp"
#include "support/exposition_samples.hpp"
#include "support/run_awaitable.hpp"

#include "metrics/exposition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace quillmarsh::api::queries {
namespace {

using namespace qm_test;

std::string metric(const ClientStats& stats, const std::string& sample)
{
    metrics::Exposition out;
    stats.store_metrics()->collect(out);
    const auto all = samples(out.text());
    const auto found = all.find(sample);
    return found == all.end() ? "absent" : found->second;
}

const std::string connect_failures = R"(quillmarsh_redis_connection_failures_total{kind="connect"})";
const std::string connections_lost = R"(quillmarsh_redis_connection_failures_total{kind="lost"})";
const std::string keys_created = "quillmarsh_redis_temp_keys_created_total";
const std::string keys_deleted = "quillmarsh_redis_temp_keys_deleted_total";

class StoreRefusal : public StoreTest {
protected:
    // The store takes no client beyond those it has now (the fixture's own connections).
    void refuse_new_clients()
    {
        const std::string list = redis().command({"CLIENT", "LIST"}).text;
        const auto clients = std::count(list.begin(), list.end(), '\n');
        ASSERT_FALSE(is_error(redis().command({"CONFIG", "SET", "maxclients", std::to_string(clients)})));
        refusing_ = true;
    }
    void TearDown() override
    {
        if (refusing_) {
            redis().command({"CONFIG", "SET", "maxclients", "10000"});
        }
    }

private:
    bool refusing_ = false;
};

TEST_F(StoreRefusal, EveryCallTellsTheRefusalInTheStoresWordsAndCountsAConnectFailure)
{
    const ClientStats stats = stats_at(nine_oh_seven);
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"get", [&] { run_awaitable(stats.get(wire::ClientRequest{"192.0.2.1"}, {}, unbounded_call_memory())); }},
        {"top", [&] { run_awaitable(stats.top(wire::TopRequest{10}, {}, unbounded_call_memory())); }},
        {"over", [&] { run_awaitable(stats.over(wire::OverRequest{1}, {}, unbounded_call_memory())); }},
        {"blocks",
         [&] {
             run_awaitable(stats.blocks(wire::BlockRequest{{}, 24}, {}, unbounded_call_memory()));
         }},
    };
    refuse_new_clients();
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(failure_message(call), "ERR max number of clients reached") << name;
    }
    EXPECT_NE(metric(stats, connect_failures), "0");
    EXPECT_EQ(metric(stats, connections_lost), "0");
    EXPECT_EQ(metric(stats, keys_created), "0");
    EXPECT_EQ(metric(stats, keys_deleted), "0");
}

TEST_F(StoreRefusal, AUnionThatFailedIsNeitherMadeNorDeleted)
{
    zadd("0906_hits", "150", "192.0.2.1");
    ASSERT_FALSE(is_error(redis().command({"SET", "0904_hits", "not a sorted set"})));
    const ClientStats stats = stats_at(nine_oh_seven);
    EXPECT_THAT(failure_message([&] { run_awaitable(stats.top(wire::TopRequest{10}, {}, unbounded_call_memory())); }),
                ::testing::StartsWith("WRONGTYPE"));
    EXPECT_EQ(metric(stats, keys_created), "0");
    EXPECT_EQ(metric(stats, keys_deleted), "0");

    ASSERT_FALSE(is_error(redis().command({"DEL", "0904_hits"})));
    run_awaitable(stats.top(wire::TopRequest{10}, {}, unbounded_call_memory()));
    EXPECT_EQ(metric(stats, keys_created), "1");
    EXPECT_EQ(metric(stats, keys_deleted), "1");
}

}  // namespace
}  // namespace quillmarsh::api::queries
