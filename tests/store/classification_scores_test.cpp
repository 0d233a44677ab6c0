// Reading a minute's classification counts into a ClassMap.

#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/redis/tallies.hpp"
#include "store_test_helpers.hpp"
#include "support/run_awaitable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace quillmarsh::redis {
namespace {

using namespace testing_helpers;
using qm_test::run_awaitable;
using util::CountsByText;

// Opens a connection and reads each key in turn into `tally`.
boost::asio::awaitable<void> fetch_all(StoreClient client, ClassMap* tally, std::vector<std::string> keys)
{
    // One connection serves all the keys, so a failed read is followed by the next read on that
    // same connection.
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    for (auto& key : keys) {
        // Each read is awaited before the next begins, so the tally is never changed by two reads
        // at once. The caller must keep the tally alive until the coroutine ends.
        co_await tally->fetch_classification_scores(connection, std::move(key));
    }
}

class ClassificationScores : public ::testing::Test {
protected:
    qm_test::TestRedis redis;

    // The tally is taken by value: a test can pass in earlier counts and its own copy stays
    // unchanged.
    CountsByText fetch(std::vector<std::string> keys, ClassMap tally = {})
    {
        run_awaitable(fetch_all(client_for(redis.url()), &tally, std::move(keys)));
        return tally.stringify_keys();
    }
};

TEST_F(ClassificationScores, AsksForTheFiveFieldsInTheirOrder)
{
    // The monitor has to exist before the fetch, or it would miss the command.
    qm_test::Monitor monitor(redis);
    fetch({"0906_203.0.113.7_classes"});
    EXPECT_THAT(monitor.take_args(),
                ::testing::ElementsAre(std::vector<std::string>{"HMGET", "0906_203.0.113.7_classes", "dynamic",
                                                                "malicious", "spam", "static", "path"}));
}

TEST_F(ClassificationScores, AMissingHashAddsEveryClassWithZero)
{
    // Redis answers HMGET on a missing key with a nil for each field, not an error, so the classes
    // are added with zero instead of being left out.
    EXPECT_EQ(fetch({"missing"}),
              (CountsByText{{"dynamic", 0}, {"malicious", 0}, {"spam", 0}, {"static", 0}, {"path", 0}}));
}

TEST_F(ClassificationScores, ReadsDigitTextsAndCountsAnythingElseAsZero)
{
    // A leading plus is accepted, so "+3" counts as 3; a minus sign, a fraction or letters make
    // the whole text count as 0.
    redis.command({"HSET", "h", "dynamic", "7", "malicious", "+3", "spam", "abc", "static", "-3", "path", "2.5"});
    EXPECT_EQ(fetch({"h"}), (CountsByText{{"dynamic", 7}, {"malicious", 3}, {"spam", 0}, {"static", 0}, {"path", 0}}));

    // 18446744073709551615 is the largest 64-bit value and is kept. One more does not fit and
    // counts as 0, neither wrapped nor capped. An empty text, a lone plus and a leading space
    // count as 0 too.
    redis.command({"HSET", "h2", "dynamic", "", "spam", "18446744073709551616", "static", "18446744073709551615",
                   "path", "+", "malicious", " 4"});
    EXPECT_EQ(
        fetch({"h2"}),
        (CountsByText{{"dynamic", 0}, {"malicious", 0}, {"spam", 0}, {"static", 18446744073709551615u}, {"path", 0}}));
}

TEST_F(ClassificationScores, SuccessiveMinutesAddUp)
{
    redis.command({"HSET", "m1", "dynamic", "7", "path", "1"});
    // With no path field, this minute adds 0 to path, which stays at 1, while dynamic becomes 7 +
    // 5 = 12.
    redis.command({"HSET", "m2", "dynamic", "5"});
    EXPECT_EQ(fetch({"m1", "m2"}),
              (CountsByText{{"dynamic", 12}, {"malicious", 0}, {"spam", 0}, {"static", 0}, {"path", 1}}));
}

TEST_F(ClassificationScores, AFailedReadLeavesTheTallyAsItWas)
{
    // HMGET on a list or a sorted set is an error reply. Unlike a missing hash, it must not add
    // even the zero entries, so the result is empty.
    redis.command({"RPUSH", "list", "x"});
    redis.command({"ZADD", "zset", "1", "x"});
    EXPECT_TRUE(fetch({"list", "zset"}).empty());

    // Counts from before the failure stay, and no other class appears beside spam.
    ClassMap earlier;
    earlier.add(Classification::Spam, 2);
    EXPECT_EQ(fetch({"list"}, earlier), (CountsByText{{"spam", 2}}));
}

// Reads once, lets the test stop the server, then reads again.
boost::asio::awaitable<void> fetch_across_a_lost_server(StoreClient client, ClassMap* tally,
                                                        std::unique_ptr<qm_test::TestRedis>* server)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    const std::string key = "h";
    co_await tally->fetch_classification_scores(connection, key);
    // Destroys the server while the connection is still open, so the second read fails on a
    // connection that has already worked.
    server->reset();
    co_await tally->fetch_classification_scores(connection, key);
}

TEST(ClassificationScoresLostServer, ALostConnectionIsSwallowedToo)
{
    auto server = std::make_unique<qm_test::TestRedis>();
    server->command({"HSET", "h", "dynamic", "4"});
    ClassMap tally;
    EXPECT_NO_THROW(run_awaitable(fetch_across_a_lost_server(client_for(server->url()), &tally, &server)));
    // The 4 from the first read is neither lost nor doubled by the failed second one.
    EXPECT_EQ(tally.stringify_keys(),
              (CountsByText{{"dynamic", 4}, {"malicious", 0}, {"spam", 0}, {"static", 0}, {"path", 0}}));
}

}  // namespace
}  // namespace quillmarsh::redis
