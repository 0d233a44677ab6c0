// The shared Redis fixture itself: other test folders rely on what it seeds and what it observes.

#include "support/config_file.hpp"
#include "support/redis_monitor.hpp"
#include "support/redis_server.hpp"

#include <hiredis/hiredis.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qm_test {
namespace {

using ::testing::ElementsAre;
using Args = std::vector<std::string>;

// A line as MONITOR prints it, and the three parts the parser should find in it.
struct MonitorLineCase {
    std::string line;
    int db;
    std::string client;
    Args args;
};

TEST(MonitorLine, DecodesQuotedArguments)
{
    // The lines are raw strings, so their backslashes reach the parser as they stand. The socket
    // path contains a blank, so the client reaches to the closing bracket and not to the next
    // space. The last argument decodes to six bytes with a NUL among them, hence the explicit
    // length.
    const std::vector<MonitorLineCase> cases = {
        {R"(1700000000.123456 [0 127.0.0.1:5000] "SET" "k" "v")", 0, "127.0.0.1:5000", {"SET", "k", "v"}},
        {R"(1.5 [3 unix:/tmp/a b/redis.sock] "GET" "")", 3, "unix:/tmp/a b/redis.sock", {"GET", ""}},
        {R"(1.5 [0 lua] "ECHO" "a\"b\\c")", 0, "lua", {"ECHO", "a\"b\\c"}},
        {R"(1.5 [0 127.0.0.1:1] "ECHO" "\r\n\t\xff\x00z")",
         0,
         "127.0.0.1:1",
         {"ECHO", std::string("\r\n\t\xff\0z", 6)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = parse_monitor_line(c.line);
        // Stops here if the line was refused, as the checks below dereference the result.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->db, c.db);
        EXPECT_EQ(parsed->client, c.client);
        EXPECT_EQ(parsed->args, c.args);
    }
}

TEST(MonitorLine, RefusesOtherShapes)
{
    // In order: a plain status line, a database that is no number, a quote never closed, an
    // argument without quotes, and \x followed by only one hex digit.
    for (std::string line : {"OK", R"(1.5 [x 127.0.0.1:1] "GET")", R"(1.5 [0 lua] "unterminated)", R"(1.5 [0 lua] GET)",
                             R"(1.5 [0 lua] "bad\x4")"}) {
        EXPECT_FALSE(parse_monitor_line(line)) << line;
    }
}

TEST(TestRedisFixture, SeedsAndReadsBackOverItsOwnConnection)
{
    TestRedis redis;
    EXPECT_EQ(redis.url(), "redis://127.0.0.1:" + std::to_string(redis.port()));
    EXPECT_EQ(redis.command({"ZADD", "z", "2", "b", "1", "a"}).integer, 2);
    EXPECT_THAT(texts(redis.command({"ZRANGE", "z", "0", "-1", "WITHSCORES"})), ElementsAre("a", "1", "b", "2"));
    EXPECT_TRUE(is_nil(redis.command({"HGET", "nothing", "f"})));
    EXPECT_TRUE(is_error(redis.command({"NOSUCHCOMMAND"})));

    redis.flushall();
    EXPECT_EQ(redis.command({"DBSIZE"}).integer, 0);
}

TEST(TestRedisFixture, ReopensItsConnectionAfterTheServerDroppedIt)
{
    TestRedis redis;
    redis.command({"CLIENT", "KILL", "TYPE", "normal"});
    EXPECT_EQ(redis.command({"SET", "k", "v"}).text, "OK");
    EXPECT_EQ(redis.command({"GET", "k"}).text, "v");
}

// The fixture logs itself in, so its PING is answered, while a bare hiredis connection that sends
// no password is turned away.
TEST(TestRedisFixture, RequiresThePasswordItWasGiven)
{
    TestRedis redis(TestRedisOptions{.password = "s3cret", .extra_args = {}});
    EXPECT_EQ(redis.command({"PING"}).text, "PONG");
    redisContext* stranger = redisConnect("127.0.0.1", redis.port());
    ASSERT_TRUE(stranger != nullptr && stranger->err == 0);
    auto* reply = static_cast<redisReply*>(redisCommand(stranger, "GET k"));
    // hiredis returns null when the connection itself fails; a refused command is a reply of type
    // error, which is what this test is after.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, REDIS_REPLY_ERROR);
    freeReplyObject(reply);
    redisFree(stranger);
}

// Tests seed through the fixture while a monitor is open, so the fixture's own commands must stay
// out of what the monitor reports.
TEST(TestRedisFixture, MonitorSeesOtherClientsButNotTheFixture)
{
    TestRedis redis;
    Monitor monitor(redis);
    redis.command({"SET", "seeded", "1"});

    // A second connection, over the Unix socket, plays the part of the code under test.
    redisContext* other = redisConnectUnix(redis.unix_socket_path().c_str());
    ASSERT_TRUE(other != nullptr && other->err == 0);
    freeReplyObject(redisCommand(other, "GET %s", "seeded"));
    freeReplyObject(redisCommand(other, "SET %b %s", "a\"b\n", 4, "x y"));
    redisFree(other);

    // The SET of "seeded" is absent, and the quote and newline in the key come back decoded.
    EXPECT_THAT(monitor.take_args(), ElementsAre(Args{"GET", "seeded"}, Args{"SET", "a\"b\n", "x y"}));
    // Commands are handed over once: nothing is left after the first take.
    EXPECT_TRUE(monitor.take().empty());
}

TEST(ConfigFileHelper, WritesTheStoreUrlIntoAUsableFile)
{
    // Declared outside the block so that the path is still known after the ConfigFile has been
    // destroyed, which has to remove the file.
    std::filesystem::path path;
    {
        auto file = ConfigFile::for_store("redis://127.0.0.1:1234/2");
        path = file.path();
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_THAT(text.str(), ::testing::HasSubstr("[api]\nupstream_url = \"redis://127.0.0.1:1234/2\"\n"));
        EXPECT_THAT(text.str(), ::testing::HasSubstr("enabled_targets = "));
        EXPECT_THAT(text.str(), ::testing::HasSubstr("input_file = "));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(toml_string("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
}

}  // namespace
}  // namespace qm_test
