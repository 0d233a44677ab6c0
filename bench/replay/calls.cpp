#include "calls.hpp"

#include "../common/local_keys.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qmbench {
namespace {

constexpr std::int64_t minute = 60;
constexpr std::int64_t window_seconds = 300;
constexpr std::int64_t hour = 3600;

constexpr const char* window_count_script =
    "local top_table = {}; for idx, key in ipairs(KEYS) do top_table[idx] = redis.call('ZCOUNT', key, ARGV[1], "
    "ARGV[2]); end; return top_table";

// A field that is no plain count adds 0, as the service's classification read does.
std::uint64_t class_count(const redisReply& field) {
    if (field.type != REDIS_REPLY_STRING) {
        return 0;
    }
    const char* begin = field.str;
    const char* end = field.str + field.len;
    if (begin != end && *begin == '+') {
        ++begin;
    }
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    return (error == std::errc{} && stop == end && begin != end) ? value : 0;
}

void add_classes(RedisLink& link, const std::string& key, std::array<std::uint64_t, 5>& classes) {
    ReplyPtr reply;
    try {
        reply = link.command({"HMGET", key, "dynamic", "malicious", "spam", "static", "path"});
    } catch (const std::runtime_error&) {
        return;  // a failed classification read is tolerated
    }
    if (reply->type != REDIS_REPLY_ARRAY) {
        return;
    }
    for (std::size_t i = 0; i < classes.size() && i < reply->elements; ++i) {
        classes[i] += class_count(*reply->element[i]);
    }
}

void merge(CountsByText& into, CountsByText from) {
    for (auto& [text, count] : from) {
        into[text] += count;
    }
}

std::string temporary_key() {
    thread_local boost::uuids::random_generator generate;
    return "temp_" + boost::uuids::to_string(generate());
}

void one_shot(const RedisEndpoint& endpoint, const std::vector<std::string>& args) {
    try {
        RedisLink link(endpoint);
        link.command(args);
    } catch (const std::runtime_error&) {
        // the outcome of the housekeeping commands is not looked at
    }
}

std::vector<std::pair<std::string, std::uint64_t>> rank(const CountsByText& candidates,
                                                        const std::vector<std::uint64_t>& window_counts,
                                                        const std::vector<std::string>& order) {
    if (window_counts.size() > candidates.size()) {
        throw std::runtime_error("more window counts than candidates");
    }
    std::vector<std::pair<std::string, std::uint64_t>> ranking;
    ranking.reserve(window_counts.size());
    for (std::size_t i = 0; i < window_counts.size(); ++i) {
        ranking.emplace_back(order[i], window_counts[i]);
    }
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const auto& left, const auto& right) { return left.second > right.second; });
    return ranking;
}

}  // namespace

std::size_t replay_get(const RedisEndpoint& endpoint, const std::string& client, std::int64_t now) {
    RedisLink link(endpoint);
    CountsByText user_agents;
    CountsByText urls;
    std::array<std::uint64_t, 5> classes{};
    for (std::int64_t i = 1; i <= 5; ++i) {
        const std::int64_t at = now - i * minute;
        add_classes(link, classes_key(client, at), classes);
        merge(user_agents, counts_by_text(*link.command({"ZRANGE", ua_key(client, at), "0", "-1", "WITHSCORES"})));
        merge(urls, counts_by_text(*link.command({"ZRANGE", urls_key(client, at), "0", "-1", "WITHSCORES"})));
    }
    const auto vhosts = texts(*link.command(
        {"ZRANGE", vhosts_key(client), std::to_string(now - window_seconds), std::to_string(now), "BYSCORE"}));
    return user_agents.size() + urls.size() + vhosts.size() + classes.size();
}

std::size_t replay_ranked(const RedisEndpoint& endpoint, RankMode mode, std::int32_t limit) {
    const std::string temp = temporary_key();
    RedisLink link(endpoint);
    const std::int64_t now = unix_now();

    std::vector<std::string> union_command{"ZUNIONSTORE", temp, "5"};
    for (std::int64_t i = 5; i >= 1; --i) {
        union_command.push_back(hits_key(now - i * minute));
    }
    link.command(union_command);
    one_shot(endpoint, {"EXPIRE", temp, "600", "NX"});
    const CountsByText candidates =
        counts_by_text(*link.command({"ZRANGE", temp, "+inf", "100", "BYSCORE", "REV", "WITHSCORES"}));
    one_shot(endpoint, {"DEL", temp});

    std::vector<std::string> order;
    order.reserve(candidates.size());
    std::vector<std::string> count_command{"EVAL", window_count_script, std::to_string(candidates.size())};
    for (const auto& [client, score] : candidates) {
        order.push_back(client);
        count_command.push_back(vhosts_key(client));
    }
    count_command.push_back(std::to_string(now - window_seconds));
    count_command.push_back(std::to_string(now));
    const auto ranking = rank(candidates, counts(*link.command(count_command)), order);

    const auto cut = static_cast<std::uint64_t>(static_cast<std::int64_t>(limit));
    std::size_t entries = 0;
    for (std::size_t position = 0; position < ranking.size(); ++position) {
        const bool admitted = mode == RankMode::top ? position < cut : ranking[position].second >= cut;
        if (!admitted) {
            break;
        }
        entries += replay_get(endpoint, ranking[position].first, now);
    }
    return entries;
}

std::size_t replay_blocks(const RedisEndpoint& endpoint, std::uint32_t hours_back) {
    RedisLink link(endpoint);
    const std::int64_t now = unix_now();
    std::size_t entries = 0;
    for (std::uint32_t h = 1; h < hours_back; ++h) {
        const std::int64_t at = now - static_cast<std::int64_t>(h) * hour;
        entries += counts_by_text(*link.command({"ZRANGE", code_418_key(at), "0", "+inf", "WITHSCORES", "BYSCORE"})).size();
        entries += counts_by_text(*link.command({"ZRANGE", code_429_key(at), "0", "+inf", "WITHSCORES", "BYSCORE"})).size();
    }
    return entries;
}

}  // namespace qmbench
