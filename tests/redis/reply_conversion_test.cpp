// Each reply shape the queries ask for, read from a real server.

#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "store_test_helpers.hpp"
#include "support/run_awaitable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmarsh::redis {
namespace {

using qm_test::client_for;
using qm_test::is_error;
using qm_test::open_and_read;
using qm_test::run_awaitable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ReplyConversion : public ::testing::Test {
protected:
    qm_test::TestRedis redis;
    // Declared after redis because its initializer needs the running server's URL, and members are
    // initialized in declaration order.
    StoreClient client = client_for(redis.url());

    void seed(const std::vector<std::string>& args) { ASSERT_FALSE(is_error(redis.command(args))) << args.front(); }

    // T is deduced from the method passed as shape, so counts_by_text yields a map and integer a
    // number without naming the type at the call.
    template <typename T>
    T read(boost::asio::awaitable<T> (StoreConnection::*shape)(Command), Command args)
    {
        return run_awaitable(open_and_read(client, shape, std::move(args)));
    }

    // The message of the StoreError that reading throws, or a failure when it does not throw.
    template <typename T>
    std::string failure_of(boost::asio::awaitable<T> (StoreConnection::*shape)(Command), Command args)
    {
        // Only StoreError counts as the expected failure. An exception of another type passes
        // through and fails the test.
        try {
            read(shape, std::move(args));
        } catch (const StoreError& error) {
            return error.what();
        }
        ADD_FAILURE() << "the read did not fail";
        return {};
    }
};

const std::string wrong_type = "WRONGTYPE Operation against a key holding the wrong kind of value";

TEST_F(ReplyConversion, CountsByTextReadsMemberScorePairs)
{
    // Members in one to four byte UTF-8 sequences, also after a long ASCII run.
    const std::string long_member = "Mozilla/5.0 (X11; Linux x86_64) \xe2\x82\xac \xf0\x9f\x98\x80";
    // ZADD takes the score before the member, while WITHSCORES replies with the member first. The
    // largest score is 2^53: Redis keeps scores as doubles, which hold every integer exactly up to
    // that value.
    seed({"ZADD", "z", "3", "a", "1", "b", "0", "\xc3\xbc", "9007199254740992", long_member});
    const Command range{"ZRANGE", "z", "0", "-1", "WITHSCORES"};
    EXPECT_EQ(read(&StoreConnection::counts_by_text, range),
              (CountsByText{{"a", 3}, {"b", 1}, {"\xc3\xbc", 0}, {long_member, 9007199254740992u}}));
    EXPECT_EQ(read(&StoreConnection::counts_list, range),
              (CountsList{{"\xc3\xbc", 0}, {"b", 1}, {"a", 3}, {long_member, 9007199254740992u}}))
        << "the list keeps the store's order";
    // Redis answers a range over a missing key with an empty list, so the result is empty and not
    // an error.
    EXPECT_TRUE(read(&StoreConnection::counts_by_text, {"ZRANGE", "missing", "0", "-1", "WITHSCORES"}).empty());
    EXPECT_TRUE(read(&StoreConnection::counts_list, {"ZRANGE", "missing", "0", "-1", "WITHSCORES"}).empty());
}

TEST_F(ReplyConversion, CountsByTextFailsAsAWhole)
{
    struct Case {
        std::vector<std::string> seed;
        std::string message;
    };
    // Each ZADD case sets a valid pair beside a bad one, so returning just the pairs that convert
    // would be noticed. The bytes ed a0 80 encode a UTF-16 surrogate, which UTF-8 forbids although
    // the sequence looks well formed. SET makes the server itself refuse the range.
    const std::vector<Case> cases = {
        {{"ZADD", "z", "1", "fine", "2.5", "half"}, "not an unsigned integer: 2.5"},
        {{"ZADD", "z", "1", "fine", "-1", "negative"}, "not an unsigned integer: -1"},
        {{"ZADD", "z", "1", "fine", "+inf", "endless"}, "not an unsigned integer: inf"},
        {{"ZADD", "z", "1", "fine", "2", "bad\xff"}, "not valid UTF-8"},
        {{"ZADD", "z", "1", "fine", "2", "\xed\xa0\x80surrogate"}, "not valid UTF-8"},
        {{"SET", "z", "text"}, wrong_type},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // All cases share the key "z". Without the flush, "half" with its 2.5 would still be in
        // the set for the next case and could fail the read with the wrong message.
        redis.flushall();
        seed(c.seed);
        EXPECT_THAT(failure_of(&StoreConnection::counts_by_text, {"ZRANGE", "z", "0", "-1", "WITHSCORES"}),
                    HasSubstr(c.message));
        EXPECT_THAT(failure_of(&StoreConnection::counts_list, {"ZRANGE", "z", "0", "-1", "WITHSCORES"}),
                    HasSubstr(c.message));
    }
    // A reply of single texts instead of pairs is another shape.
    redis.flushall();
    seed({"ZADD", "z", "1", "a"});
    // Without WITHSCORES the one member comes back as a single text, which cannot be split into
    // pairs.
    EXPECT_THAT(failure_of(&StoreConnection::counts_by_text, {"ZRANGE", "z", "0", "-1"}), HasSubstr("odd number"));
    EXPECT_THAT(failure_of(&StoreConnection::counts_list, {"ZRANGE", "z", "0", "-1"}), HasSubstr("odd number"));
}

Command tally_range(const std::string& key) { return {"ZRANGE", key, "0", "-1", "WITHSCORES"}; }

// The tallies of the sets `keys` added, one reply after another, to a map that already holds one.
boost::asio::awaitable<CountsByText> counts_added(StoreClient client, std::vector<std::string> keys)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    // The entry present beforehand shows that replies are added to the map and do not replace its
    // content.
    CountsByText counts{{"earlier", 7}};
    // Each reply is awaited before the next command goes out, so the map is changed by one reply
    // at a time.
    for (const auto& key : keys)
        co_await connection.add_counts_by_text(tally_range(key), counts);
    co_return counts;
}

// Several replies summed into one map, as a report sums its minutes; the map form's refusals hold.
TEST_F(ReplyConversion, AddCountsByTextSumsRepliesIntoOneMap)
{
    seed({"ZADD", "m1", "3", "a", "1", "b"});
    seed({"ZADD", "m2", "4", "b", "2", "c"});
    seed({"ZADD", "bad", "1", "fine", "2.5", "half"});
    const auto added = [&](std::vector<std::string> keys) { return run_awaitable(counts_added(client, keys)); };
    // "b" is in both sets, so 1 + 4 gives 5; "missing" adds nothing, and "earlier" keeps its 7.
    EXPECT_EQ(added({"m1", "m2", "missing"}), (CountsByText{{"earlier", 7}, {"a", 3}, {"b", 5}, {"c", 2}}));
    try {
        // The reply for "m1" converts, so the failure comes from a later reply on the same
        // connection.
        added({"m1", "bad"});
        ADD_FAILURE() << "the read did not fail";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("not an unsigned integer: 2.5"));
    }
}

TEST_F(ReplyConversion, TextsKeepTheStoreOrder)
{
    seed({"ZADD", "v", "20", "b.example", "10", "a.example", "30", "late.example", "20", "a2.example"});
    // Both bounds are inclusive, which leaves out the score 30. Members with the equal score 20
    // are ordered by their bytes, so "a2.example" precedes "b.example" although it was added
    // later.
    EXPECT_THAT(read(&StoreConnection::texts, {"ZRANGE", "v", "10", "20", "BYSCORE"}),
                ElementsAre("a.example", "a2.example", "b.example"));
    EXPECT_TRUE(read(&StoreConnection::texts, {"ZRANGE", "missing", "0", "10", "BYSCORE"}).empty());

    seed({"ZADD", "bad", "1", "\xc0\xaf"});  // an overlong "/"
    EXPECT_THAT(failure_of(&StoreConnection::texts, {"ZRANGE", "bad", "0", "10", "BYSCORE"}), HasSubstr("UTF-8"));
    seed({"SET", "s", "x"});
    EXPECT_THAT(failure_of(&StoreConnection::texts, {"GET", "s"}), HasSubstr("expected a list of texts"));
    // Compared for equality: the server's error text arrives with nothing added around it.
    EXPECT_EQ(failure_of(&StoreConnection::texts, {"ZRANGE", "s", "0", "10", "BYSCORE"}), wrong_type);
}

// The first elements of an array, each as it came; the rest is read and dropped.
boost::asio::awaitable<std::vector<Reply>> leading(StoreClient client, Command args, std::size_t count)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    co_return co_await connection.leading_values(std::move(args), count);
}

TEST_F(ReplyConversion, LeadingValuesKeepTheFirstElements)
{
    seed({"HSET", "h", "dynamic", "7"});
    const auto raw_list = [this](Command args) { return run_awaitable(leading(client, std::move(args), 5)); };
    const auto values = raw_list({"HMGET", "h", "dynamic", "spam"});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].kind, Reply::Kind::String);
    EXPECT_EQ(values[0].text, "7");
    EXPECT_EQ(values[1].kind, Reply::Kind::Nil);

    const auto missing = raw_list({"HMGET", "nothing", "a", "b", "c"});
    EXPECT_EQ(missing.size(), 3u);
    EXPECT_TRUE(std::all_of(missing.begin(), missing.end(), [](const Reply& r) { return r.kind == Reply::Kind::Nil; }));
    EXPECT_EQ(raw_list({"HMGET", "nothing", "a", "b", "c", "d", "e", "f", "g"}).size(), 5u);

    const auto failure = [&](Command args) {
        try {
            raw_list(std::move(args));
        } catch (const StoreError& error) {
            return std::string(error.what());
        }
        return std::string("answered");
    };
    seed({"RPUSH", "l", "x"});
    EXPECT_EQ(failure({"HMGET", "l", "a"}), wrong_type);
    EXPECT_THAT(failure({"HGET", "h", "dynamic"}), HasSubstr("expected a list"));
}

TEST_F(ReplyConversion, CountsTakeIntegersAndDigitTexts)
{
    // Redis turns a Lua table into a list, Lua numbers into integer replies and Lua strings into
    // texts, so EVAL can produce shapes that ordinary commands rarely mix.
    EXPECT_THAT(read(&StoreConnection::counts, {"EVAL", "return {1, 0, 42}", "0"}), ElementsAre(1u, 0u, 42u));
    EXPECT_THAT(read(&StoreConnection::counts, {"EVAL", "return {'7', 3}", "0"}), ElementsAre(7u, 3u));
    EXPECT_TRUE(read(&StoreConnection::counts, {"EVAL", "return {}", "0"}).empty());

    // In turn: a negative number, a text without digits, a fraction, a list inside the list, and a
    // reply that is no list. A single bad element fails the whole read.
    for (std::string script : {"return {1, -1}", "return {1, 'x'}", "return {'2.5'}", "return {{1}}", "return 5"}) {
        SCOPED_TRACE(script);
        EXPECT_FALSE(failure_of(&StoreConnection::counts, {"EVAL", script, "0"}).empty());
    }
    EXPECT_THAT(failure_of(&StoreConnection::counts, {"EVAL", "return redis.error_reply('MYERR broken')", "0"}),
                HasSubstr("MYERR broken"));
}

TEST_F(ReplyConversion, IntegerIsAnUnsignedIntegerReply)
{
    seed({"ZADD", "m1", "50", "a", "60", "b"});
    seed({"ZADD", "m2", "50", "a"});
    // The reply counts the members stored: "a" and "b" make 2, and the absent "m3" acts as an
    // empty set. Scores are summed, so "a" gets 50 + 50 = 100.
    EXPECT_EQ(read(&StoreConnection::integer, {"ZUNIONSTORE", "u", "3", "m1", "m2", "m3"}), 2u);
    EXPECT_EQ(redis.command({"ZSCORE", "u", "a"}).text, "100");
    EXPECT_EQ(read(&StoreConnection::integer, {"ZUNIONSTORE", "u2", "1", "nothing"}), 0u);

    EXPECT_THAT(failure_of(&StoreConnection::integer, {"EVAL", "return -1", "0"}), HasSubstr("negative"));
    // PING answers with a status, which is not accepted as a number.
    EXPECT_THAT(failure_of(&StoreConnection::integer, {"PING"}), HasSubstr("expected an integer"));
}

TEST_F(ReplyConversion, CommandGivesTheReplyAsItCame)
{
    // The explicit length of 7 is needed because construction from a plain literal would stop at
    // the NUL after "a". The CR LF inside shows that the text is read by its length and not up to
    // a line end.
    const std::string binary("a\0b\r\n\"c", 7);
    seed({"SET", "bin", binary});
    const auto reply = read(&StoreConnection::command, {"GET", "bin"});
    EXPECT_EQ(reply.kind, Reply::Kind::String);
    EXPECT_EQ(reply.text, binary);

    // A status and a stored text stay distinguishable by kind, though both carry text.
    EXPECT_EQ(read(&StoreConnection::command, {"PING"}).kind, Reply::Kind::Status);
    EXPECT_EQ(read(&StoreConnection::command, {"GET", "missing"}).kind, Reply::Kind::Nil);
    EXPECT_EQ(read(&StoreConnection::command, {"INCR", "n"}).integer, 1);
    EXPECT_THAT(failure_of(&StoreConnection::command, {"NOSUCHCOMMAND", "x"}),
                HasSubstr("ERR unknown command 'NOSUCHCOMMAND'"));
}

TEST_F(ReplyConversion, ReadsRepliesLargerThanOneSocketRead)
{
    std::vector<std::string> zadd = {"ZADD", "big"};
    // Members are 48 to 52 bytes long, so 20000 of them with their scores make a reply of about a
    // megabyte that arrives in many pieces.
    for (int i = 0; i < 20000; ++i) {
        zadd.push_back(std::to_string(i));
        zadd.push_back("member-" + std::string(40, 'x') + std::to_string(i));
    }
    seed(zadd);
    const auto counts = read(&StoreConnection::counts_by_text, {"ZRANGE", "big", "0", "-1", "WITHSCORES"});
    ASSERT_EQ(counts.size(), 20000u);
    // This member has the highest score and therefore comes last in the reply, so finding it shows
    // that the reply was read to its end.
    EXPECT_EQ(counts.at("member-" + std::string(40, 'x') + "19999"), 19999u);
}

}  // namespace
}  // namespace quillmarsh::redis
