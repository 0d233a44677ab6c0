// The seeder's data read back from a private Redis: the key names and value shapes the server reads.

#include "quillmarsh/redis/client_key.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "redis_pipeline.hpp"
#include "seed_target.hpp"
#include "support/redis_server.hpp"
#include "traffic_seeder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include <chrono>
#include <map>
#include <set>

namespace {

using qm_test::texts;
using quillmarsh::redis::hour_block_keys;
using quillmarsh::redis::KeyForm;
using quillmarsh::redis::LocalMoment;
using quillmarsh::redis::minute_hits_key;
using quillmarsh::redis::RedisClientKey;
using quillmarsh::seed::SeedOptions;
using ::testing::HasSubstr;

// 2024-03-05 12:00:30 UTC: mid-minute, so the keys of every minute are fixed whatever the local zone.
constexpr std::int64_t fixed_unix = 1709640030;

std::map<std::string, std::int64_t> scored(const qm_test::Reply& reply)
{
    std::map<std::string, std::int64_t> members;
    const auto pairs = qm_test::texts(reply);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        members[pairs[i]] = std::stoll(pairs[i + 1]);
    }
    return members;
}

// The same instant that seed() passes by default, so keys computed from it are those the seeder
// wrote.
LocalMoment fixed_moment()
{
    return LocalMoment::at(std::chrono::system_clock::time_point(std::chrono::seconds(fixed_unix)));
}

// Names the keys of one client in the minute that lies minutes_back before the moment; 0 is the
// minute still running.
RedisClientKey keys_at(const std::string& client, const LocalMoment& moment, int minutes_back)
{
    return RedisClientKey::make(client, moment.shifted_back(std::chrono::minutes(minutes_back)), KeyForm::Ordinary);
}

std::string hits_key_at(const LocalMoment& moment, int minutes_back)
{
    return minute_hits_key(moment.shifted_back(std::chrono::minutes(minutes_back)));
}

class SeederTest : public ::testing::Test {
protected:
    // Overwrites the URL and the time in its own copy of the options, so a caller's at_unix has no
    // effect: pass the second argument instead. Each call opens a new pipeline and drops it on
    // return, so two calls behave like two runs of the tool.
    quillmarsh::seed::SeedSummary seed(SeedOptions options, std::int64_t at_unix = fixed_unix)
    {
        options.redis_url = redis.url();
        options.at_unix = at_unix;
        quillmarsh::seed::RedisPipeline pipeline(quillmarsh::seed::resolve_target(options.redis_url, {}),
                                                 options.batch);
        return quillmarsh::seed::seed_traffic(options, pipeline);
    }

    std::map<std::string, std::int64_t> zrange(const std::string& key)
    {
        // Ranks 0 to -1 span the whole set. A key that does not exist gives an empty map, not an
        // error.
        return scored(redis.command({"ZRANGE", key, "0", "-1", "WITHSCORES"}));
    }

    // Every key with its members and scores, or its fields and values: the data set as a whole.
    std::map<std::string, std::map<std::string, std::int64_t>> contents()
    {
        std::map<std::string, std::map<std::string, std::int64_t>> all;
        for (const auto& key : all_keys()) {
            // The classifications are hashes and the other keys are read as sorted sets; a seeder
            // that wrote a third type would need its own branch here.
            const bool hash = redis.command({"TYPE", key}).text == "hash";
            all[key] = hash ? scored(redis.command({"HGETALL", key})) : zrange(key);
        }
        return all;
    }

    // Adds up the counts of one key, so that URLs, user agents and classes can each be held
    // against the hits of the same minute.
    std::int64_t total(const std::map<std::string, std::int64_t>& counts)
    {
        std::int64_t sum = 0;
        for (const auto& [text, count] : counts) {
            sum += count;
        }
        return sum;
    }

    std::set<std::string> all_keys()
    {
        const auto keys = texts(redis.command({"KEYS", "*"}));
        return {keys.begin(), keys.end()};
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // server and no keys from another.
    qm_test::TestRedis redis;
};

// Several tests repeat these numbers as literals: 6 heavy hitters, 40 clients, 3 hours and 7 block
// members. Change them together.
SeedOptions small_population()
{
    SeedOptions options;
    options.clients = 40;
    options.heavy_hitters = 6;
    options.hours = 3;
    options.block_members = 7;
    options.batch = 16;  // several round trips even for little data
    return options;
}

// The server's own candidate query: the five whole minutes before the moment, summed, >= 100.
TEST_F(SeederTest, HeavyHittersAreExactlyTheClientsOverOneHundredHits)
{
    const auto summary = seed(small_population());
    const auto moment = fixed_moment();
    std::vector<std::string> union_command{"ZUNIONSTORE", "union", "5"};
    // From 12:00:30 these are the minutes 11:55 to 11:59; the running minute 12:00 is left out.
    for (int minute = 5; minute >= 1; --minute) {
        union_command.push_back(hits_key_at(moment, minute));
    }
    redis.command(union_command);
    // With REV the upper bound comes first, and 100 without a bracket is inclusive.
    const auto candidates = scored(redis.command({"ZRANGE", "union", "+inf", "100", "BYSCORE", "REV", "WITHSCORES"}));

    std::map<std::string, std::int64_t> expected;
    for (const auto& client : summary.heavy_hitters) {
        expected[client.address] = static_cast<std::int64_t>(client.hits_five_minutes);
    }
    // Equal maps check both directions: no ordinary client reaches 100, no heavy hitter is
    // missing, and each sum matches the summary.
    EXPECT_EQ(candidates, expected);
    EXPECT_EQ(summary.heavy_hitters.size(), 6u);
    EXPECT_EQ(summary.clients, 40u);
    // The current minute is written too: it becomes one of the five a minute later.
    EXPECT_GE(redis.command({"ZCARD", hits_key_at(moment, 0)}).integer, 6);
}

TEST_F(SeederTest, EachActiveClientMinuteHasItsSetsAndClassification)
{
    const auto options = small_population();
    seed(options);
    const auto moment = fixed_moment();
    for (int minute = 0; minute <= 5; ++minute) {
        const auto hits = zrange(hits_key_at(moment, minute));
        ASSERT_FALSE(hits.empty()) << "minute " << minute;
        for (const auto& [client, count] : hits) {
            SCOPED_TRACE(client + " minute " + std::to_string(minute));
            const auto keys = keys_at(client, moment, minute);
            for (const auto& [key, most] :
                 {std::pair{keys.ua_key, options.user_agents}, {keys.urls_key, options.urls}}) {
                const auto members = zrange(key);
                EXPECT_GE(members.size(), 1u);
                EXPECT_LE(members.size(), most);
                for (const auto& [text, score] : members) {
                    EXPECT_GE(score, 1) << text;
                }
            }
            const auto classes =
                texts(redis.command({"HMGET", keys.classes_key, "dynamic", "malicious", "spam", "static", "path"}));
            std::int64_t total = 0;
            for (const auto& field : classes) {
                ASSERT_FALSE(field.empty());
                ASSERT_EQ(field.find_first_not_of("0123456789"), std::string::npos) << field;
                total += std::stoll(field);
            }
            EXPECT_EQ(total, count);
            EXPECT_EQ(redis.command({"HLEN", keys.classes_key}).integer, 5);
            const auto ttl = redis.command({"TTL", keys.ua_key}).integer;
            EXPECT_GT(ttl, 0);
            EXPECT_LE(ttl, static_cast<std::int64_t>(options.ttl_seconds));
        }
    }
}

// The summary lists heavy hitters as `top` ranks them; with at most two virtual hosts each, most
// window counts tie and the hits and then the address decide.
TEST_F(SeederTest, HeavyHittersAreListedInTheServersRankingOrder)
{
    auto options = small_population();
    options.heavy_hitters = 12;
    options.vhosts = 2;
    const auto summary = seed(options);
    ASSERT_EQ(summary.heavy_hitters.size(), 12u);
    const auto ranks_before = [](const auto& a, const auto& b) {
        return std::tuple(b.window_vhosts, b.hits_five_minutes, a.address)
               < std::tuple(a.window_vhosts, a.hits_five_minutes, b.address);
    };
    for (std::size_t i = 1; i < summary.heavy_hitters.size(); ++i) {
        const auto& before = summary.heavy_hitters[i - 1];
        const auto& after = summary.heavy_hitters[i];
        EXPECT_TRUE(ranks_before(before, after)) << before.address << " listed before " << after.address;
    }
}

TEST_F(SeederTest, VirtualHostsCountedInTheWindowMatchTheSummary)
{
    const auto summary = seed(small_population());
    const auto now = std::to_string(fixed_unix);
    const auto start = std::to_string(fixed_unix - 300);
    for (const auto& client : summary.heavy_hitters) {
        SCOPED_TRACE(client.address);
        const auto in_window = texts(redis.command({"ZRANGE", client.address + "_vhosts", start, now, "BYSCORE"}));
        EXPECT_EQ(in_window.size(), client.window_vhosts);
        EXPECT_GE(client.window_vhosts, 1u);
    }
}

TEST_F(SeederTest, BlockListsCoverTheCurrentHourAndTheHoursBefore)
{
    const auto summary = seed(small_population());
    const auto moment = fixed_moment();
    std::vector<std::string> expected;
    // Hour 0 is the current one, so three hours back make four hours and eight keys. The summary
    // must list them newest hour first, with 418 before 429.
    for (int hour = 0; hour <= 3; ++hour) {
        const auto keys = hour_block_keys(moment.shifted_back(std::chrono::hours(hour)));
        expected.push_back(keys.code_418_key);
        expected.push_back(keys.code_429_key);
    }
    EXPECT_EQ(summary.block_keys, expected);
    for (const auto& key : expected) {
        const auto members = zrange(key);
        EXPECT_EQ(members.size(), 7u) << key;
        for (const auto& [member, score] : members) {
            EXPECT_GE(score, 1) << key << " " << member;
        }
    }
}

TEST_F(SeederTest, TheSameSeedWritesTheSameData)
{
    const auto first = seed(small_population());
    const auto first_keys = all_keys();
    const auto sample = first.heavy_hitters.front().address + "_vhosts";
    const auto first_sample = zrange(sample);
    // Without this, keys left by the first run would hide anything the second failed to write.
    redis.flushall();

    const auto second = seed(small_population());
    EXPECT_EQ(all_keys(), first_keys);
    EXPECT_EQ(second.heavy_hitters.front().address, first.heavy_hitters.front().address);
    EXPECT_EQ(zrange(sample), first_sample);

    auto other = small_population();
    other.seed = 2;
    redis.flushall();
    EXPECT_NE(seed(other).heavy_hitters.front().address, first.heavy_hitters.front().address);
}

// run-local.sh seeds again every minute with the same seed: the minutes two runs share must come
// out as one run writes them, each hit counted once in the hits, classes, URLs and user agents.
TEST_F(SeederTest, ReseedingAMinuteLaterKeepsEveryMinuteConsistent)
{
    const auto later = fixed_unix + 60;
    seed(small_population());
    // The first run covers 11:55 to 12:00 and this one 11:56 to 12:01, so five minutes are written
    // twice. Adding to the old scores instead of replacing them would double those.
    seed(small_population(), later);
    const auto reseeded = contents();
    redis.flushall();
    seed(small_population(), later);
    const auto fresh = contents();
    // Looks only for the keys of the fresh run, because the reseeded data also still holds the
    // first run's oldest minute, 11:55.
    for (const auto& [key, value] : fresh) {
        const auto found = reseeded.find(key);
        ASSERT_NE(found, reseeded.end()) << key;
        EXPECT_EQ(found->second, value) << key;
    }

    const auto moment = LocalMoment::at(std::chrono::system_clock::time_point(std::chrono::seconds(later)));
    for (int minute = 0; minute <= 5; ++minute) {
        // The hits key is shared by all clients of a minute, so any address serves to obtain it.
        // at() throws on a missing key, which fails the test.
        for (const auto& [client, hits] : fresh.at(keys_at("0.0.0.0", moment, minute).hits_key)) {
            SCOPED_TRACE(client + " minute " + std::to_string(minute));
            const auto keys = keys_at(client, moment, minute);
            EXPECT_EQ(total(fresh.at(keys.urls_key)), hits);
            EXPECT_EQ(total(fresh.at(keys.ua_key)), hits);
            EXPECT_EQ(total(fresh.at(keys.classes_key)), hits);
        }
    }
}

struct SingleClientCase {
    std::string client;
    std::size_t user_agents;
    std::size_t urls;
    std::size_t vhosts;
};

// Sizes past one ZADD command's share of members, and a client text with colons.
TEST_F(SeederTest, SingleClientModeWritesExactlyTheSizesAsked)
{
    const std::vector<SingleClientCase> cases{
        {"192.0.2.10", 1, 1, 1},
        {"2001:db8::7", 3, 1201, 40},
    };
    const auto moment = fixed_moment();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        // Needed for the key count below, which must see this case alone.
        redis.flushall();
        SeedOptions options;
        options.only_client = c.client;
        options.user_agents = c.user_agents;
        options.urls = c.urls;
        options.vhosts = c.vhosts;
        options.hits = 25;
        const auto summary = seed(options);
        for (int minute = 0; minute <= 5; ++minute) {
            const auto keys = keys_at(c.client, moment, minute);
            EXPECT_EQ(zrange(keys.ua_key).size(), c.user_agents);
            EXPECT_EQ(zrange(keys.urls_key).size(), c.urls);
            // Comparing the whole map shows that no other client was written in this minute.
            EXPECT_EQ(zrange(keys.hits_key), (std::map<std::string, std::int64_t>{{c.client, 25}}));
            EXPECT_EQ(redis.command({"HLEN", keys.classes_key}).integer, 5);
        }
        EXPECT_EQ(zrange(c.client + "_vhosts").size(), c.vhosts);
        // Six minutes of four keys each, and the virtual hosts: nothing else.
        EXPECT_EQ(redis.command({"DBSIZE"}).integer, 25);
        ASSERT_EQ(summary.heavy_hitters.size(), 1u);
        // 25 hits in each of the five whole minutes make 125; the running minute is written as
        // well but not counted, or this would be 150.
        EXPECT_EQ(summary.heavy_hitters.front().hits_five_minutes, 125u);
    }
}

TEST_F(SeederTest, RefusedWritesAreReportedNotSwallowed)
{
    const auto moment = fixed_moment();
    // Puts a plain string where the seeder needs a sorted set, so Redis refuses that one write
    // with WRONGTYPE while the connection stays good.
    redis.command({"SET", hits_key_at(moment, 2), "not a sorted set"});
    try {
        seed(small_population());
        FAIL() << "seeding over a key of another type succeeded";
    } catch (const quillmarsh::seed::SeedError& error) {
        EXPECT_THAT(error.what(), HasSubstr("WRONGTYPE"));
    }
}

TEST(SeedTarget, ConnectionFailuresAreClearErrors)
{
    const auto port = qm_test::free_loopback_port();
    const auto target = quillmarsh::seed::resolve_target("redis://127.0.0.1:" + std::to_string(port), {});
    try {
        // The constructor itself must connect and throw, as nothing is sent here.
        quillmarsh::seed::RedisPipeline pipeline(target, 10);
        FAIL() << "connected to a port nothing listens on";
    } catch (const quillmarsh::seed::SeedError& error) {
        EXPECT_THAT(error.what(), HasSubstr("cannot connect to Redis at 127.0.0.1:" + std::to_string(port)));
    }
}

TEST(SeedTarget, PasswordAndDatabaseFromTheUrl)
{
    qm_test::TestRedisOptions with_password;
    with_password.password = "p@ss";
    qm_test::TestRedis redis(with_password);
    const auto base = "127.0.0.1:" + std::to_string(redis.port());
    try {
        // A temporary is enough: the login happens in the constructor, so a wrong password shows
        // before any data is written.
        quillmarsh::seed::RedisPipeline(quillmarsh::seed::resolve_target("redis://:guessed-pw@" + base, {}), 10);
        FAIL() << "a wrong password was accepted";
    } catch (const quillmarsh::seed::SeedError& error) {
        EXPECT_THAT(error.what(), HasSubstr("refused"));
        EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("guessed-pw")));
    }

    // The server's URL rules: the user part runs to the last "@", and the password is decoded.
    const std::pair<std::string, std::string> urls[] = {{"redis://:p@ss@" + base + "/0", "0"},
                                                        {"redis://:p%40ss@" + base + "/3", "3"}};
    // Both spellings stand for the password p@ss, once with a raw "@" and once as %40, and each
    // URL names another database.
    for (const auto& [url, database] : urls) {
        SCOPED_TRACE(url);
        SeedOptions options;
        options.only_client = "192.0.2.1";
        options.at_unix = fixed_unix;
        quillmarsh::seed::RedisPipeline pipeline(quillmarsh::seed::resolve_target(url, {}), 10);
        quillmarsh::seed::seed_traffic(options, pipeline);
        // Moves the test's own connection to the database named in the URL, so the key is found
        // only if the seeder wrote there.
        EXPECT_EQ(redis.command({"SELECT", database}).text, "OK");
        EXPECT_EQ(redis.command({"EXISTS", "192.0.2.1_vhosts"}).integer, 1);
        redis.flushall();
    }
}

TEST(SeedTarget, HostAndPortOverrideTheUrl)
{
    using quillmarsh::redis::TcpEndpoint;
    struct Case {
        std::string url;
        quillmarsh::seed::TargetOverrides overrides;
        TcpEndpoint expected;
    };
    // In order: the default port 6379, a port override that keeps the host, a host override that
    // keeps the port, and a port override that turns a socket URL into TCP on 127.0.0.1.
    const std::vector<Case> cases{
        {"redis://10.1.2.3", {}, {"10.1.2.3", 6379}},
        {"redis://10.1.2.3:7000", {std::nullopt, 6390}, {"10.1.2.3", 6390}},
        {"redis://10.1.2.3:7000", {"localhost", std::nullopt}, {"localhost", 7000}},
        {"unix:///run/redis.sock", {std::nullopt, 6390}, {"127.0.0.1", 6390}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto target = quillmarsh::seed::resolve_target(c.url, c.overrides);
        // Fatal, because std::get throws when the variant holds another kind of endpoint.
        ASSERT_TRUE(std::holds_alternative<TcpEndpoint>(target.endpoint));
        EXPECT_EQ(std::get<TcpEndpoint>(target.endpoint), c.expected);
    }
    // Bad URLs fail with the server's StoreError, not with the SeedError that connection failures
    // raise.
    EXPECT_THROW(quillmarsh::seed::resolve_target("not a url", {}), quillmarsh::redis::StoreError);
    EXPECT_THROW(quillmarsh::seed::resolve_target("rediss://10.1.2.3", {}), quillmarsh::redis::StoreError);
}

}  // namespace
