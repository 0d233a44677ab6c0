// blocks against the shared store: hours, kinds, key names and the members read.

#include "query_store.hpp"
#include "support/call_memory.hpp"
#include "support/run_awaitable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmarsh::api::queries {
namespace {

using namespace qm_test;
using ::testing::HasSubstr;

class BlockListingTest : public StoreTest {
protected:
    wire::BlockQueryResult blocks(std::vector<std::int32_t> type_filter, std::uint32_t hours_back,
                                  std::chrono::system_clock::time_point at = nine_oh_seven)
    {
        auto stats = stats_at(at);
        return run_awaitable(
            stats.blocks(wire::BlockRequest{std::move(type_filter), hours_back}, {}, qm_test::unbounded_call_memory()));
    }
};

using Entries = std::vector<std::pair<std::int32_t, std::string>>;

// Drops the members, so that a comparison covers only which lists were read and in what order.
Entries entries(const wire::BlockQueryResult& result)
{
    Entries listed;
    for (const auto& entry : result.results) {
        listed.emplace_back(entry.block_type, entry.key);
    }
    return listed;
}

TEST_F(BlockListingTest, ReadsTheHoursBeforeTheCurrentOneNewestFirst)
{
    // The monitor has to exist before the call to see its commands. Looking back 3 hours from hour
    // 09 covers 08 and 07, as the current hour takes up one of the three. Within an hour type 1
    // comes before type 0, and each list costs one command whose range starts at score 0.
    Monitor monitor(redis());
    const auto result = blocks({}, 3);
    EXPECT_EQ(
        entries(result),
        (Entries{
            {1, "2024-03-05_08_418"}, {0, "2024-03-05_08_429"}, {1, "2024-03-05_07_418"}, {0, "2024-03-05_07_429"}}));
    EXPECT_EQ(sent_commands(monitor), (Commands{
                                          {"ZRANGE", "2024-03-05_08_418", "0", "+inf", "WITHSCORES", "BYSCORE"},
                                          {"ZRANGE", "2024-03-05_08_429", "0", "+inf", "WITHSCORES", "BYSCORE"},
                                          {"ZRANGE", "2024-03-05_07_418", "0", "+inf", "WITHSCORES", "BYSCORE"},
                                          {"ZRANGE", "2024-03-05_07_429", "0", "+inf", "WITHSCORES", "BYSCORE"},
                                      }));
}

TEST_F(BlockListingTest, HoursBackCountsTheCurrentHour)
{
    // With 0 or 1 no hour before the current one is left, so the store is not asked at all; 2 is
    // the smallest value that lists an hour.
    for (std::uint32_t hours_back : {0u, 1u}) {
        Monitor monitor(redis());
        EXPECT_TRUE(blocks({}, hours_back).results.empty()) << hours_back;
        EXPECT_TRUE(sent_commands(monitor).empty()) << hours_back;
    }
    EXPECT_EQ(entries(blocks({1}, 2)), (Entries{{1, "2024-03-05_08_418"}}));
}

TEST_F(BlockListingTest, TypeFilterSelectsKindsAndKeepsTheirOrder)
{
    const Entries both = {{1, "2024-03-05_08_418"}, {0, "2024-03-05_08_429"}};
    // The filter acts as a set: an empty one selects both kinds, {0, 1} gives the same order as
    // {1, 0}, and the repeated 0 in {0, 0, 1} adds no second listing. Unknown kinds, negative ones
    // included, match nothing and raise no error.
    const std::vector<std::pair<std::vector<std::int32_t>, Entries>> cases = {
        {{}, both},
        {{0}, {{0, "2024-03-05_08_429"}}},
        {{1}, {{1, "2024-03-05_08_418"}}},
        {{1, 0}, both},
        {{0, 1}, both},
        {{0, 0, 1}, both},
        {{7}, {}},
        {{-1, 2}, {}},
    };
    for (const auto& [filter, expected] : cases) {
        EXPECT_EQ(entries(blocks(filter, 2)), expected) << ::testing::PrintToString(filter);
    }
}

TEST_F(BlockListingTest, HourKeysFollowTheLocalClock)
{
    struct Case {
        const char* utc_time;
        std::uint32_t hours_back;
        std::vector<std::string> keys;
    };
    // Hours are stepped back in absolute time and only then named by the local clock. In the
    // autumn case 01:30 and 00:30 UTC both fall in local hour 02, and 23:30 UTC in hour 01, which
    // gives the keys 02, 02, 01.
    const std::vector<Case> cases = {
        // Local 2024-03-05 00:30: the hour before lies on the day before.
        {"2024-03-04 23:30:00", 2, {"2024-03-04_23_418"}},
        // Local 03:30 just after the autumn change: the repeated hour 02 is listed twice.
        {"2024-10-27 02:30:00", 4, {"2024-10-27_02_418", "2024-10-27_02_418", "2024-10-27_01_418"}},
        // Local 04:30 on the day of the spring change: the skipped hour 02 never appears.
        {"2024-03-31 02:30:00", 4, {"2024-03-31_03_418", "2024-03-31_01_418", "2024-03-31_00_418"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keys;
        // A filter of one kind gives one key per hour, so each case expects `hours_back` minus one
        // keys.
        for (const auto& entry : blocks({1}, c.hours_back, utc(c.utc_time)).results) {
            keys.push_back(entry.key);
        }
        EXPECT_EQ(keys, c.keys) << c.utc_time;
    }
}

TEST_F(BlockListingTest, ListsEveryMemberScoredZeroOrMore)
{
    zadd("2024-03-05_08_418", "3", "198.51.100.1");
    zadd("2024-03-05_08_418", "0", "198.51.100.2");
    zadd("2024-03-05_08_418", "-2", "198.51.100.3");
    zadd("2024-03-05_07_429", "12", "198.51.100.4");

    // The four results follow the listing order: 08 type 1, 08 type 0, 07 type 1, 07 type 0. The
    // two seeded lists are therefore the first and the last.
    const auto result = blocks({}, 3);
    ASSERT_EQ(result.results.size(), 4u);
    // Members come in ascending score order, so the 0 added second precedes the 3, and the member
    // at -2 is left out.
    EXPECT_EQ(result.results[0].members, (wire::CountsList{{"198.51.100.2", 0}, {"198.51.100.1", 3}}));
    EXPECT_TRUE(result.results[1].members.empty());
    EXPECT_TRUE(result.results[2].members.empty());
    EXPECT_EQ(result.results[3].members, (wire::CountsList{{"198.51.100.4", 12}}));
}

TEST_F(BlockListingTest, AnUnreadableListFailsTheWholeCallWithTheStoresReason)
{
    struct Case {
        std::string what;
        std::vector<std::string> seed;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a fractional score",
         {"ZADD", "2024-03-05_07_429", "1.5", "198.51.100.1"},
         "the score of a Redis member is not an unsigned integer: 1.5"},
        {"a key of another type",
         {"SET", "2024-03-05_08_418", "x"},
         "WRONGTYPE Operation against a key holding the wrong kind of value"},
    };
    for (const auto& [what, seed, message] : cases) {
        redis().flushall();
        ASSERT_FALSE(is_error(redis().command(seed))) << what;
        EXPECT_EQ(failure_message([&] { blocks({}, 3); }), message) << what;
    }
}

TEST_F(BlockListingTest, LookBackIsBoundedToAYearAndRefusedBeforeAnyCommand)
{
    Monitor monitor(redis());
    try {
        blocks({}, 8785);
        ADD_FAILURE() << "hours_back 8785 was accepted";
    } catch (const service::InvalidArgument& refused) {
        EXPECT_STREQ(refused.what(), "hours_back must be at most 8784 (366 days), got 8785");
    }
    EXPECT_THROW(blocks({}, UINT32_MAX), service::InvalidArgument);
    EXPECT_TRUE(sent_commands(monitor).empty());

    // The limit itself is accepted: a filter selecting nothing keeps the call short.
    EXPECT_TRUE(blocks({7}, 8784).results.empty());
}

}  // namespace
}  // namespace quillmarsh::api::queries
