// top and over against the shared store: the five commands of a ranking and the lists they give.

#include "queries/store_commands.hpp"
#include "query_store.hpp"
#include "support/call_memory.hpp"
#include "support/run_awaitable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace quillmarsh::api::queries {
namespace {

using namespace qm_test;
using ::testing::ElementsAre;

class RankedClientsTest : public StoreTest {
protected:
    wire::MultiClientResponse top(std::int32_t max_results, std::chrono::system_clock::time_point at = nine_oh_seven)
    {
        auto stats = stats_at(at);
        return run_awaitable(stats.top(wire::TopRequest{max_results}, {}, qm_test::unbounded_call_memory()));
    }
    wire::MultiClientResponse over(std::int32_t threshold)
    {
        auto stats = stats_at(nine_oh_seven);
        return run_awaitable(stats.over(wire::OverRequest{threshold}, {}, qm_test::unbounded_call_memory()));
    }

    // `hits` spread over the minute sets of 09:02 to 09:06.
    void seed_hits(const std::string& client, std::vector<int> hits)
    {
        // The index of a value picks its minute, so `hits` may hold at most five. {60, 60} writes
        // 60 to 0902_hits and 60 to 0903_hits, which the union adds up to 120.
        const char* minutes[] = {"0902", "0903", "0904", "0905", "0906"};
        for (std::size_t i = 0; i < hits.size(); ++i) {
            zadd(std::string(minutes[i]) + "_hits", std::to_string(hits[i]), client);
        }
    }
    // `count` virtual hosts seen inside the window.
    void seed_window_hosts(const std::string& client, int count)
    {
        for (int i = 0; i < count; ++i) {
            // Each host gets its own name, since a sorted set holds a member once, and a score one
            // second older than the last. With count 3 the scores are 1709626050, 1709626049 and
            // 1709626048, all inside the 300-second window.
            zadd(client + "_vhosts", std::to_string(nine_oh_seven_unix - i), "host" + std::to_string(i) + ".example");
        }
    }
};

// Keeps the answer's order, so comparing the result checks the ranking as well as the membership.
std::vector<std::string> ips(const wire::MultiClientResponse& answer)
{
    std::vector<std::string> listed;
    for (const auto& report : answer.clients) {
        listed.push_back(report.ip);
    }
    return listed;
}

TEST_F(RankedClientsTest, NoTrafficSendsTheFiveCommandsAndListsNobody)
{
    // The monitor has to exist before the call, or the first commands would go unrecorded.
    Monitor monitor(redis());
    EXPECT_TRUE(top(10).clients.empty());
    // Taken raw instead of through sent_commands, because the checks below need each command's
    // client. Nothing has to be filtered: with no keys the script's loop runs no inner command.
    const auto seen = monitor.take();
    ASSERT_EQ(seen.size(), 5u);
    // The key is random, so it is read from the first command and then required in the three that
    // follow.
    const std::string temp = seen[0].args.at(1);
    EXPECT_TRUE(
        std::regex_match(temp, std::regex("temp_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The counting script is sent even with no candidates, with "0" as its number of keys. Its
    // window is 300 seconds long: 1709626050 - 300 = 1709625750.
    const Commands expected = {
        {"ZUNIONSTORE", temp, "5", "0902_hits", "0903_hits", "0904_hits", "0905_hits", "0906_hits"},
        {"EXPIRE", temp, "600", "NX"},
        {"ZRANGE", temp, "+inf", "100", "BYSCORE", "REV", "WITHSCORES"},
        {"DEL", temp},
        {"EVAL",
         "local top_table = {}; for idx, key in ipairs(KEYS) do top_table[idx] = redis.call('ZCOUNT', key, "
         "ARGV[1], ARGV[2]); end; return top_table",
         "0", "1709625750", "1709626050"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].args, expected[i]) << i;
    }
    // Expiry and delete go over connections of their own, apart from the call's connection.
    EXPECT_NE(seen[1].client, seen[0].client);
    EXPECT_NE(seen[3].client, seen[0].client);
    EXPECT_NE(seen[3].client, seen[1].client);
    EXPECT_EQ(seen[2].client, seen[0].client);
    EXPECT_EQ(seen[4].client, seen[0].client);
}

TEST_F(RankedClientsTest, UnionKeysFollowTheLocalClockAcrossTheSpringChange)
{
    Monitor monitor(redis());
    // Local clocks jump from 02:00 to 03:00 at 01:00 UTC. One minute back is therefore 03:00 and
    // two minutes back is 01:59, so no key with hour 02 may appear.
    top(1, utc("2024-03-31 01:01:30"));  // local 03:01:30 CEST
    const auto seen = sent_commands(monitor);
    ASSERT_FALSE(seen.empty());
    // Skips the command's name and the random temporary key.
    EXPECT_EQ(std::vector<std::string>(seen[0].begin() + 2, seen[0].end()),
              (std::vector<std::string>{"5", "0156_hits", "0157_hits", "0158_hits", "0159_hits", "0300_hits"}));
}

TEST_F(RankedClientsTest, CandidatesNeedAHundredHitsInTheWholeMinutes)
{
    seed_hits("192.0.2.10", {20, 20, 20, 20, 20});  // exactly 100
    seed_hits("192.0.2.11", {20, 20, 20, 20, 19});  // 99
    seed_hits("192.0.2.12", {0, 0, 0, 0, 150});
    // If this set or the next were counted, .11 would rise from 99 to at least 599 and be listed.
    zadd("0907_hits", "500", "192.0.2.11");  // the current minute does not count
    zadd("0901_hits", "500", "192.0.2.11");  // nor does the sixth minute back
    seed_window_hosts("192.0.2.12", 2);

    // A negative maximum does not cut the list, so everyone who reached the hundred hits shows up.
    const auto listed = top(-1);
    EXPECT_THAT(ips(listed), ElementsAre("192.0.2.12", "192.0.2.10"));
    // The temporary union is gone once the call has ended.
    EXPECT_TRUE(redis().command({"KEYS", "temp_*"}).elements.empty());
}

TEST_F(RankedClientsTest, RanksByWindowHostsAndCutsTheList)
{
    seed_hits("192.0.2.1", {100});
    seed_hits("192.0.2.2", {100});
    seed_hits("192.0.2.3", {100});
    seed_hits("192.0.2.4", {100});  // no _vhosts set at all: window count 0
    seed_window_hosts("192.0.2.1", 7);
    seed_window_hosts("192.0.2.2", 3);
    seed_window_hosts("192.0.2.3", 7);
    // One second older than the window's start at nine_oh_seven - 300, so it must not add to the
    // three hosts of .2.
    zadd("192.0.2.2_vhosts", std::to_string(nine_oh_seven_unix - 301), "too-old.example");

    // .1 and .3 tie on window count and on hits: the client text puts .1 first.
    EXPECT_THAT(ips(top(2)), ElementsAre("192.0.2.1", "192.0.2.3"));
    // The exact number of candidates, more than there are, and a negative number all list
    // everybody.
    for (std::int32_t everyone : {4, 10, -5}) {
        EXPECT_THAT(ips(top(everyone)), ElementsAre("192.0.2.1", "192.0.2.3", "192.0.2.2", "192.0.2.4")) << everyone;
    }
    EXPECT_TRUE(top(0).clients.empty());

    // The threshold is inclusive: 7 admits the two clients with exactly seven window hosts, and 8
    // below admits none.
    EXPECT_THAT(ips(over(7)), ElementsAre("192.0.2.1", "192.0.2.3"));
    EXPECT_EQ(ips(over(3)).size(), 3u);
    EXPECT_TRUE(over(8).clients.empty());
    // The negative limit is sign-extended to a huge unsigned threshold that no count reaches.
    // Threshold 0, in contrast, admits even .4, which has no window hosts.
    EXPECT_TRUE(over(-1).clients.empty());
    EXPECT_EQ(ips(over(0)).size(), 4u);
}

TEST_F(RankedClientsTest, EqualWindowCountsListInTheSameOrderOnEveryCall)
{
    // Three window hosts each; hits 150, 400, 150, 100 and 400 over the five minutes. Enough
    // candidates that the store's and the hash map's orders would show in a ranking left to them.
    const std::vector<std::pair<std::string, std::vector<int>>> clients = {
        {"198.51.100.9", {50, 50, 50}},         {"198.51.100.20", {400}},      {"198.51.100.3", {150}},
        {"198.51.100.4", {20, 20, 20, 20, 20}}, {"198.51.100.10", {100, 300}},
    };
    for (const auto& [client, hits] : clients) {
        seed_hits(client, hits);
        seed_window_hosts(client, 3);
    }
    seed_hits("198.51.100.1", {100});
    seed_window_hosts("198.51.100.1", 4);  // more window hosts outrank more hits

    // .1 leads with four window hosts. The others have three each and go by hits: .10 and .20 with
    // 400, .3 and .9 with 150, .4 with 100. Within a tie the client text decides.
    const std::vector<std::string> expected = {"198.51.100.1", "198.51.100.10", "198.51.100.20",
                                               "198.51.100.3", "198.51.100.9",  "198.51.100.4"};
    // Repeated because an order left to chance could match once; each round also checks that top
    // and over agree.
    for (int call = 0; call < 5; ++call) {
        EXPECT_EQ(ips(top(-1)), expected) << call;
        EXPECT_EQ(ips(over(3)), expected) << call;
    }
    // Paging: a shorter list is the head of a longer one.
    EXPECT_EQ(ips(top(3)), std::vector<std::string>(expected.begin(), expected.begin() + 3));
}

TEST_F(RankedClientsTest, EachListedClientCarriesItsReportForTheRankingMoment)
{
    seed_hits("192.0.2.1", {60, 60});
    seed_window_hosts("192.0.2.1", 2);
    zadd("0906_192.0.2.1_urls", "4", "/a");
    // Falls in the minute still running at 09:07:30, so the report's urls must show only "/a" with
    // 4.
    zadd("0907_192.0.2.1_urls", "9", "/current-minute");

    Monitor monitor(redis());
    const auto answer = top(5);
    ASSERT_EQ(answer.clients.size(), 1u);
    const auto& report = answer.clients[0];
    EXPECT_EQ(report.ip, "192.0.2.1");
    EXPECT_EQ(report.urls, (wire::CountsByText{{"/a", 4}}));
    EXPECT_EQ(report.vhosts.size(), 2u);
    // Five classes are reported although none were seeded.
    EXPECT_EQ(report.classes.size(), 5u);

    // With one candidate the script runs a ZCOUNT inside the store; sent_commands leaves it out,
    // so the total is the ranking's five commands plus sixteen for the one listed client's report.
    const auto seen = sent_commands(monitor);
    ASSERT_EQ(seen.size(), 5u + 16u);
    EXPECT_EQ(seen[4], (std::vector<std::string>{"EVAL", std::string(window_count_script), "1", "192.0.2.1_vhosts",
                                                 "1709625750", "1709626050"}));
    // The report's reads start after the ranking's five commands, at index 5, and end with the
    // window's virtual hosts. Both use the ranking's moment: minute 0906 and the same window
    // bounds.
    EXPECT_EQ(seen[5][1], "0906_192.0.2.1_classes");
    EXPECT_EQ(seen.back(),
              (std::vector<std::string>{"ZRANGE", "192.0.2.1_vhosts", "1709625750", "1709626050", "BYSCORE"}));
}

TEST_F(RankedClientsTest, TheCountingScriptCountsEachKeysMembersInTheWindowBothEndsIncluded)
{
    zadd("a_vhosts", "99", "before");
    zadd("a_vhosts", "100", "start");
    zadd("a_vhosts", "150", "middle");
    zadd("a_vhosts", "200", "end");
    zadd("a_vhosts", "201", "after");
    zadd("b_vhosts", "150", "only");
    const Reply counts = redis().command(
        {"EVAL", std::string(window_count_script), "3", "a_vhosts", "missing_vhosts", "b_vhosts", "100", "200"});
    ASSERT_EQ(counts.kind, Reply::Kind::Array) << counts.text;
    std::vector<std::int64_t> per_key;
    for (const auto& count : counts.elements) {
        per_key.push_back(count.integer);
    }
    EXPECT_EQ(per_key, (std::vector<std::int64_t>{3, 0, 1}));
}

TEST_F(RankedClientsTest, AnUnreadableUnionOrReportFailsTheWholeCallWithTheStoresReason)
{
    const std::string wrong_type = "WRONGTYPE Operation against a key holding the wrong kind of value";
    struct Case {
        std::string what;
        std::vector<std::string> seed;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a minute set of another type", {"SET", "0904_hits", "x"}, wrong_type},
        {"a fractional union score",
         {"ZADD", "0905_hits", "100.5", "192.0.2.50"},
         "the score of a Redis member is not an unsigned integer: 100.5"},
        {"a listed client's report", {"SET", "0906_192.0.2.1_ua", "x"}, wrong_type},
    };
    for (const auto& [what, seed, message] : cases) {
        redis().flushall();
        seed_hits("192.0.2.1", {100});
        ASSERT_FALSE(is_error(redis().command(seed))) << what;
        EXPECT_EQ(failure_message([&] { top(10); }), message) << what;
    }
}

}  // namespace
}  // namespace quillmarsh::api::queries
