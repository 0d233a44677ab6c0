/*
 * Replays the Redis traffic of three kinds of call and returns how many entries the answers would
 * hold. Small builders make the commands, a link sends them one by one, and the replies are folded
 * into tallies. The ranked call first picks candidates from five minutes of hits, orders them by a
 * second count, then runs the single-client report for those admitted. Times within a call derive
 * from one value of now, so its reads agree on their minutes and window.
 */
#include "calls.hpp"

#include "../common/local_keys.hpp"
#include "async_link.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qmbench {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t minute = 60;
constexpr std::int64_t window_seconds = 300;
constexpr std::int64_t hour = 3600;

constexpr const char* window_count_script =
    "local top_table = {}; for idx, key in ipairs(KEYS) do top_table[idx] = redis.call('ZCOUNT', key, ARGV[1], "
    "ARGV[2]); end; return top_table";

// A vector, not a std::array: GCC 12 cannot keep arrays in coroutine frames.
using ClassCounts = std::vector<std::uint64_t>;
// Must equal the number of fields that class_read asks for, since the tallies are matched to the
// reply by position.
constexpr std::size_t class_fields = 5;

// A field that is no plain count adds 0, as the service's classification read does.
std::uint64_t class_count(const redisReply& field)
{
    // HMGET answers nil for a missing field or key, which lands here and counts as 0.
    if (field.type != REDIS_REPLY_STRING) {
        return 0;
    }
    const char* begin = field.str;
    const char* end = field.str + field.len;
    // One leading plus is skipped because from_chars does not accept it: "+7" gives 7, while "++7"
    // gives 0.
    if (begin != end && *begin == '+') {
        ++begin;
    }
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    // The whole text must be digits: "3x" stops early and "-1" fails to parse, so both give 0, as
    // do an empty field and a number too large for 64 bits.
    return (error == std::errc{} && stop == end && begin != end) ? value : 0;
}

void add_classes(const redisReply& reply, ClassCounts& classes)
{
    if (reply.type != REDIS_REPLY_ARRAY) {
        return;
    }
    for (std::size_t i = 0; i < classes.size() && i < reply.elements; ++i) {
        classes[i] += class_count(*reply.element[i]);
    }
}

// Adds up counts of equal texts. A text seen 3 times in one minute and 4 in another becomes one
// entry of 7, so the size of the result counts distinct texts.
void merge(CountsByText& into, CountsByText from)
{
    for (auto& [text, count] : from) {
        into[text] += count;
    }
}

// Commands are built outside the coroutines: GCC 12 miscompiles braced lists inside co_await.
using Command = std::vector<std::string>;

Command class_read(std::string key)
{
    return {"HMGET", std::move(key), "dynamic", "malicious", "spam", "static", "path"};
}
Command whole_set(std::string key) { return {"ZRANGE", std::move(key), "0", "-1", "WITHSCORES"}; }
// Both score bounds are inclusive, so a host stamped exactly 300 seconds ago is still returned.
Command window_hosts(std::string key, std::int64_t now)
{
    return {"ZRANGE", std::move(key), std::to_string(now - window_seconds), std::to_string(now), "BYSCORE"};
}
// Covers now - 300 to now - 60 in steps of a minute, leaving out the current one. ZUNIONSTORE sums
// scores by default, so a client with 40 hits in each of the five minutes scores 200. The literal
// "5" must match the number of keys pushed.
Command union_of_minutes(const std::string& temp, std::int64_t now)
{
    Command command{"ZUNIONSTORE", temp, "5"};
    for (std::int64_t i = 5; i >= 1; --i) {
        command.push_back(hits_key(now - i * minute));
    }
    return command;
}
// A fallback for the case where the later DEL does not happen: the temporary set then disappears
// after ten minutes.
Command expiry(const std::string& temp) { return {"EXPIRE", temp, "600", "NX"}; }
// With REV the upper bound comes first. The lower one is inclusive, so a client with 100 hits is a
// candidate and one with 99 is not.
Command candidates_read(const std::string& temp)
{
    return {"ZRANGE", temp, "+inf", "100", "BYSCORE", "REV", "WITHSCORES"};
}
Command deletion(const std::string& temp) { return {"DEL", temp}; }
// The key count tells Redis where KEYS ends and ARGV begins. The script answers in key order, so
// result i belongs to order[i].
Command window_counts(const std::vector<std::string>& order, std::int64_t now)
{
    Command command{"EVAL", window_count_script, std::to_string(order.size())};
    for (const auto& client : order) {
        command.push_back(vhosts_key(client));
    }
    command.push_back(std::to_string(now - window_seconds));
    command.push_back(std::to_string(now));
    return command;
}
Command block_list(std::string key) { return {"ZRANGE", std::move(key), "0", "+inf", "WITHSCORES", "BYSCORE"}; }

std::string temporary_key()
{
    // One generator per thread avoids locking. No suspension happens in this function, so a
    // coroutine cannot change threads while using it.
    thread_local boost::uuids::random_generator generate;
    return "temp_" + boost::uuids::to_string(generate());
}

// The housekeeping commands go over a connection of their own; their outcome is not looked at.
asio::awaitable<void> one_shot(RedisEndpoint endpoint, Command args)
{
    try {
        auto link = co_await AsyncLink::open(endpoint);
        co_await link.command(std::move(args));
    } catch (const std::runtime_error&) {  // boost::system::system_error included
    }
}

struct Ranked {
    std::string client;
    std::uint64_t window_count;
    std::uint64_t hits;
};

// Highest window count first, as the service ranks; equal counts go to the client with more hits
// over the five minutes, then to the lower client text, so the candidates' hash-map order never
// decides who is listed.
std::vector<Ranked> rank(const std::vector<std::string>& order, const std::vector<std::uint64_t>& window_counts,
                         const CountsByText& hits)
{
    // Guards the indexing of order below. Fewer counts than candidates are accepted, and the
    // unmatched candidates at the end are left out.
    if (window_counts.size() > order.size()) {
        throw std::runtime_error("more window counts than candidates");
    }
    std::vector<Ranked> ranking;
    ranking.reserve(window_counts.size());
    for (std::size_t i = 0; i < window_counts.size(); ++i) {
        ranking.push_back({order[i], window_counts[i], hits.at(order[i])});
    }
    // For A with count 5 and 200 hits, B with 5 and 300, and C with 7 and 100, the order becomes
    // C, B, A.
    std::stable_sort(ranking.begin(), ranking.end(), [](const Ranked& left, const Ranked& right) {
        if (left.window_count != right.window_count) {
            return left.window_count > right.window_count;
        }
        if (left.hits != right.hits) {
            return left.hits > right.hits;
        }
        return left.client < right.client;
    });
    return ranking;
}

}  // namespace

// Reads the five minutes before now and sums them per text. The result is distinct user agents
// plus distinct URLs plus hosts plus the five classes, which count even when zero: 10 + 10 + 5 + 5
// = 30 for a client seeded with 10 members and 5 hosts.
asio::awaitable<std::size_t> replay_get(RedisEndpoint endpoint, std::string client, std::int64_t now)
{
    auto link = co_await AsyncLink::open(endpoint);
    CountsByText user_agents;
    CountsByText urls;
    ClassCounts classes(class_fields, 0);
    for (std::int64_t i = 1; i <= 5; ++i) {
        const std::int64_t at = now - i * minute;
        // Only this read may fail without ending the call; an exception from the set reads below
        // reaches the caller.
        try {
            add_classes(*co_await link.command(class_read(classes_key(client, at))), classes);
        } catch (const std::runtime_error&) {
            // a failed classification read is tolerated
        }
        merge(user_agents, counts_by_text(*co_await link.command(whole_set(ua_key(client, at)))));
        merge(urls, counts_by_text(*co_await link.command(whole_set(urls_key(client, at)))));
    }
    const auto vhosts = texts(*co_await link.command(window_hosts(vhosts_key(client), now)));
    co_return user_agents.size() + urls.size() + vhosts.size() + classes.size();
}

// The steps depend on their order: the union must exist before it can be given an expiry, and must
// be read before it is deleted. If the read throws, the delete is skipped and the expiry is what
// removes the key.
asio::awaitable<std::size_t> replay_ranked(RedisEndpoint endpoint, RankMode mode, std::int32_t limit)
{
    const std::string temp = temporary_key();
    auto link = co_await AsyncLink::open(endpoint);
    const std::int64_t now = unix_now();

    co_await link.command(union_of_minutes(temp, now));
    co_await one_shot(endpoint, expiry(temp));
    const CountsByText candidates = counts_by_text(*co_await link.command(candidates_read(temp)));
    co_await one_shot(endpoint, deletion(temp));

    // Fixes one order of the candidates, because the window counts come back without names and are
    // matched by index.
    std::vector<std::string> order;
    order.reserve(candidates.size());
    for (const auto& entry : candidates) {
        order.push_back(entry.first);
    }
    const auto ranking = rank(order, counts(*co_await link.command(window_counts(order, now))), candidates);

    // Widening with the sign and then converting turns a negative limit into a huge number: -1
    // admits the whole ranking for top, and for over just a count equal to the 64-bit maximum.
    const auto cut = static_cast<std::uint64_t>(static_cast<std::int64_t>(limit));
    std::size_t entries = 0;
    for (std::size_t position = 0; position < ranking.size(); ++position) {
        const bool admitted = mode == RankMode::top ? position < cut : ranking[position].window_count >= cut;
        if (!admitted) {
            // Positions rise and window counts fall along the ranking, so once one client is
            // refused no later one can pass.
            break;
        }
        // Reports run one after another, each on its own connection, and reuse now so that they
        // read the same five minutes.
        entries += co_await replay_get(endpoint, ranking[position].client, now);
    }
    co_return entries;
}

asio::awaitable<std::size_t> replay_blocks(RedisEndpoint endpoint, std::uint32_t hours_back)
{
    auto link = co_await AsyncLink::open(endpoint);
    const std::int64_t now = unix_now();
    std::size_t entries = 0;
    // Starts at the previous hour and stops short of hours_back: 24 reads 23 hours, two lists
    // each. With 0 or 1 the call connects but reads no list.
    for (std::uint32_t h = 1; h < hours_back; ++h) {
        const std::int64_t at = now - static_cast<std::int64_t>(h) * hour;
        entries += counts_by_text(*co_await link.command(block_list(code_418_key(at)))).size();
        entries += counts_by_text(*co_await link.command(block_list(code_429_key(at)))).size();
    }
    co_return entries;
}

}  // namespace qmbench
