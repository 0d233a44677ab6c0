// get against the shared store: the commands sent, in order, and the report built from seeded data.

#include "queries/single_client_report.hpp"
#include "query_store.hpp"
#include "scripted_store.hpp"
#include "support/call_memory.hpp"
#include "support/run_awaitable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmarsh::api::queries {
namespace {

using namespace qm_test;
using quillmarsh::api::wire::ClientRequest;
using quillmarsh::api::wire::CountsByText;
using quillmarsh::api::wire::SingleClientResponse;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class SingleClientReportTest : public StoreTest {
protected:
    SingleClientResponse get(const std::string& client, std::chrono::system_clock::time_point at = nine_oh_seven)
    {
        auto stats = stats_at(at);
        return run_awaitable(stats.get(ClientRequest{client}, {}, qm_test::unbounded_call_memory()));
    }
};

// The arguments go by position, and their order is not that of the HMGET fields: malicious comes
// first here, dynamic first there. all_classes(0, 12, 2, 0, 0) therefore means dynamic 12 and spam
// 2. All five names are present even at zero, so a comparison also fails when the report lacks a
// class.
CountsByText all_classes(std::uint64_t malicious, std::uint64_t dynamic, std::uint64_t spam, std::uint64_t statics,
                         std::uint64_t path)
{
    return {{"malicious", malicious}, {"dynamic", dynamic}, {"spam", spam}, {"static", statics}, {"path", path}};
}

Commands minute_commands(const std::string& minute, const std::string& client)
{
    const std::string base = minute + "_" + client;
    return {{"HMGET", base + "_classes", "dynamic", "malicious", "spam", "static", "path"},
            {"ZRANGE", base + "_ua", "0", "-1", "WITHSCORES"},
            {"ZRANGE", base + "_urls", "0", "-1", "WITHSCORES"}};
}

// Five minutes of three reads and one read of the virtual hosts make the sixteen commands. The
// minutes are expected in the order given, which the callers keep newest first.
Commands report_commands(const std::vector<std::string>& minutes, const std::string& client, std::int64_t now)
{
    Commands expected;
    for (const auto& minute : minutes) {
        auto three = minute_commands(minute, client);
        expected.insert(expected.end(), three.begin(), three.end());
    }
    // The virtual hosts key carries no minute, so it is read once, after the minutes, and its
    // window is cut by score: Unix seconds from now - 300 to now.
    expected.push_back({"ZRANGE", client + "_vhosts", std::to_string(now - 300), std::to_string(now), "BYSCORE"});
    return expected;
}

TEST_F(SingleClientReportTest, SendsTheSixteenCommandsOfTheFiveMinutesBeforeTheMoment)
{
    // The monitor has to be open before the report runs, as it shows only commands sent after it
    // began.
    Monitor monitor(redis());
    get("203.0.113.7");
    // At 09:07 the newest minute read is 0906; the minute still being written, 0907, is not asked
    // for.
    EXPECT_EQ(sent_commands(monitor),
              report_commands({"0906", "0905", "0904", "0903", "0902"}, "203.0.113.7", nine_oh_seven_unix));
}

TEST_F(SingleClientReportTest, MinuteKeysFollowTheLocalClock)
{
    struct Case {
        const char* utc_time;
        std::int64_t unix_time;
        std::vector<std::string> minutes;
    };
    // The five minutes are found by stepping back in real time and then writing each as local
    // time. In the second case two minutes before 01:01:30 UTC is 00:59:30 UTC, still at +01:00,
    // hence 0159; subtracting from the local digits would give 0259, a time that day never had.
    const std::vector<Case> cases = {
        // Local midnight: the minute stamps cross the date unchanged in form.
        {"2024-03-04 23:02:10", 1709593330, {"0001", "0000", "2359", "2358", "2357"}},
        // Local 03:01:30 just after the clocks went forward from 02:00 to 03:00.
        {"2024-03-31 01:01:30", 1711846890, {"0300", "0159", "0158", "0157", "0156"}},
    };
    for (const auto& c : cases) {
        Monitor monitor(redis());
        get("198.51.100.9", utc(c.utc_time));
        EXPECT_EQ(sent_commands(monitor), report_commands(c.minutes, "198.51.100.9", c.unix_time)) << c.utc_time;
    }
}

// An empty client is neither refused nor replaced: the keys become 0906__ua and the like, and the
// virtual hosts key is plain _vhosts.
TEST_F(SingleClientReportTest, AnEmptyClientReadsKeysWithNothingBetweenTheUnderscores)
{
    Monitor monitor(redis());
    const SingleClientResponse report = get("");
    EXPECT_EQ(sent_commands(monitor),
              report_commands({"0906", "0905", "0904", "0903", "0902"}, "", nine_oh_seven_unix));
    EXPECT_EQ(report.ip, "");
}

TEST_F(SingleClientReportTest, AnUnknownClientHasFiveZeroClassesAndNothingElse)
{
    const SingleClientResponse report = get("192.0.2.200");
    EXPECT_EQ(report.ip, "192.0.2.200");
    // A missing hash still answers HMGET with five nils, and each counts as zero, so the classes
    // are there with 0 while the sorted sets yield no entries at all.
    EXPECT_EQ(report.classes, all_classes(0, 0, 0, 0, 0));
    EXPECT_TRUE(report.urls.empty());
    EXPECT_TRUE(report.user_agents.empty());
    EXPECT_TRUE(report.vhosts.empty());
}

TEST_F(SingleClientReportTest, SumsTheFiveWholeMinutesAndLeavesTheCurrentOneOut)
{
    // The seeds lie on both sides of the window 0902 to 0906, with large counts outside it, so
    // that reading one minute too many shows at once in the sums.
    const std::string c = "203.0.113.7";
    zadd("0906_" + c + "_ua", "3", "curl/8");
    zadd("0904_" + c + "_ua", "4", "curl/8");
    zadd("0902_" + c + "_ua", "1", "Mozilla/5.0");
    zadd("0907_" + c + "_ua", "50", "curl/8");  // the current minute
    zadd("0901_" + c + "_ua", "60", "curl/8");  // six minutes back
    zadd("0905_" + c + "_urls", "2", "/index.html");
    zadd("0903_" + c + "_urls", "5", "/index.html");
    zadd("0903_" + c + "_urls", "1", "/login");
    zadd("0907_" + c + "_urls", "9", "/now");
    hset("0906_" + c + "_classes", "dynamic", "7");
    hset("0902_" + c + "_classes", "dynamic", "5");
    hset("0905_" + c + "_classes", "spam", "2");
    // A class value that is no number counts as 0 and does not fail the report, unlike a bad score
    // in a sorted set.
    hset("0905_" + c + "_classes", "path", "not-a-number");
    hset("0907_" + c + "_classes", "malicious", "100");

    const SingleClientResponse report = get(c);
    // curl/8 is 3 + 4 = 7, without the 50 of 0907 and the 60 of 0901. Likewise /index.html is 2 +
    // 5 = 7, and dynamic is 7 + 5 = 12.
    EXPECT_EQ(report.user_agents, (CountsByText{{"curl/8", 7}, {"Mozilla/5.0", 1}}));
    EXPECT_EQ(report.urls, (CountsByText{{"/index.html", 7}, {"/login", 1}}));
    EXPECT_EQ(report.classes, all_classes(0, 12, 2, 0, 0));
}

TEST_F(SingleClientReportTest, VirtualHostsOfTheLast300SecondsBothEndsIncluded)
{
    const std::string key = "203.0.113.7_vhosts";
    const auto score = [](std::int64_t offset) { return std::to_string(nine_oh_seven_unix + offset); };
    // The outer two members lie one second beyond either end of the window, so an exclusive bound
    // or a shift by a second changes the list.
    zadd(key, score(-301), "too-old.example");
    zadd(key, score(-300), "window-start.example");
    zadd(key, score(-120), "middle.example");
    zadd(key, score(0), "now.example");
    zadd(key, score(1), "future.example");

    // ElementsAre also checks the order: ascending by score, oldest first.
    EXPECT_THAT(get("203.0.113.7").vhosts, ElementsAre("window-start.example", "middle.example", "now.example"));
}

TEST_F(SingleClientReportTest, ClassesOfAnotherTypeAreSkippedMinuteByMinute)
{
    const std::string c = "203.0.113.7";
    ASSERT_FALSE(is_error(redis().command({"RPUSH", "0906_" + c + "_classes", "x"})));
    hset("0905_" + c + "_classes", "static", "4");
    EXPECT_EQ(get(c).classes, all_classes(0, 0, 0, 4, 0));

    for (const char* minute : {"0905", "0904", "0903", "0902"}) {
        ASSERT_FALSE(is_error(redis().command({"DEL", std::string(minute) + "_" + c + "_classes"})));
        ASSERT_FALSE(is_error(redis().command({"SET", std::string(minute) + "_" + c + "_classes", "x"})));
    }
    zadd("0904_" + c + "_urls", "2", "/still-there");
    const SingleClientResponse report = get(c);
    EXPECT_TRUE(report.classes.empty());
    EXPECT_EQ(report.urls, (CountsByText{{"/still-there", 2}}));
}

TEST_F(SingleClientReportTest, UnreadableTalliesFailTheWholeReportWithTheStoresReason)
{
    const std::string c = "203.0.113.7";
    const std::string wrong_type = "WRONGTYPE Operation against a key holding the wrong kind of value";
    struct Case {
        std::string what;
        std::vector<std::string> seed;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"user agents of another type", {"SET", "0905_" + c + "_ua", "text"}, wrong_type},
        {"URLs of another type", {"HSET", "0902_" + c + "_urls", "f", "1"}, wrong_type},
        {"virtual hosts of another type", {"SET", c + "_vhosts", "text"}, wrong_type},
        {"a fractional count",
         {"ZADD", "0903_" + c + "_urls", "2.5", "/half"},
         "the score of a Redis member is not an unsigned integer: 2.5"},
        {"a negative count",
         {"ZADD", "0906_" + c + "_ua", "-3", "curl/8"},
         "the score of a Redis member is not an unsigned integer: -3"},
        {"a member that is not UTF-8",
         {"ZADD", "0904_" + c + "_ua", "1", "\xC3\x28"},
         "a text in the Redis reply is not valid UTF-8"},
    };
    for (const auto& [what, seed, message] : cases) {
        redis().flushall();
        zadd("0906_" + c + "_urls", "1", "/fine");
        ASSERT_FALSE(is_error(redis().command(seed))) << what;
        EXPECT_EQ(failure_message([&] { get(c); }), message) << what;
    }
}

// A store whose first HMGET loses its connection: the report leaves that minute's classes out and
// goes on over a new connection.
TEST(SingleClientReportOnAFlakyStore, AClassificationReadThatLosesItsConnectionAddsNothing)
{
    ScriptedStore store([](const std::vector<std::string>& command, int hmgets_before) -> std::optional<std::string> {
        if (command.at(0) != "HMGET") {
            return "*0\r\n";
        }
        if (hmgets_before == 0) {
            return std::nullopt;  // the connection drops
        }
        return "*5\r\n$1\r\n1\r\n$-1\r\n$-1\r\n$-1\r\n$-1\r\n";
    });
    const auto at = quillmarsh::redis::LocalMoment::at(nine_oh_seven);
    util::MemoryCharge held;
    const SingleClientResponse report =
        store.serve_while(quillmarsh::api::queries::single_client_report(store.client(), "203.0.113.7", at, held));
    EXPECT_EQ(report.classes, all_classes(0, 4, 0, 0, 0));
    EXPECT_EQ(store.connections(), 2);
    EXPECT_EQ(store.commands_seen(), 16);
}

}  // namespace
}  // namespace quillmarsh::api::queries
