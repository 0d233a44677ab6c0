#include "traffic_seeder.hpp"

#include "quillmarsh/redis/client_key.hpp"
#include "synthetic_traffic.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quillmarsh::seed {
namespace {

using redis::hour_block_keys;
using redis::KeyForm;
using redis::LocalMoment;
using redis::minute_hits_key;
using redis::RedisClientKey;
using Scored = std::vector<std::pair<std::string, std::uint64_t>>;

// The current minute and the five before it; the queries read the five, the current one ages into them.
constexpr int minutes_written = 6;
// Below this a client never reaches 100 hits over five minutes, from it on it always does.
constexpr std::uint64_t heavy_minimum_per_minute = 20;
// Virtual hosts are scored this far back at most, so they stay in the 300-second window for a while.
constexpr std::uint64_t vhost_age_limit = 120;
constexpr std::size_t members_per_command = 500;

class KeyWriter {
public:
    KeyWriter(RedisPipeline& pipeline, std::uint64_t ttl_seconds) : pipeline_(pipeline), ttl_seconds_(ttl_seconds) {}

    void sorted_set(const std::string& key, const Scored& members, bool expires)
    {
        for (std::size_t start = 0; start < members.size(); start += members_per_command) {
            std::vector<std::string> argv{"ZADD", key};
            const auto end = std::min(members.size(), start + members_per_command);
            for (auto i = start; i < end; ++i) {
                argv.push_back(std::to_string(members[i].second));
                argv.push_back(members[i].first);
            }
            pipeline_.append(argv);
        }
        finish_key(key, members.size(), expires);
    }

    // A set of one client and minute is written whole: members of an earlier draft must not linger.
    void replaced_sorted_set(const std::string& key, const Scored& members)
    {
        pipeline_.append({"DEL", key});
        sorted_set(key, members, true);
    }

    void classes(const std::string& key, const ClassCounts& counts)
    {
        pipeline_.append({"HSET", key, "dynamic", std::to_string(counts.dynamic), "malicious",
                          std::to_string(counts.malicious), "spam", std::to_string(counts.spam), "static",
                          std::to_string(counts.static_files), "path", std::to_string(counts.path)});
        finish_key(key, 5, true);
    }

    std::size_t keys() const { return keys_; }
    std::size_t members() const { return members_; }

private:
    void finish_key(const std::string& key, std::size_t members, bool expires)
    {
        if (members == 0) {
            return;
        }
        ++keys_;
        members_ += members;
        if (expires && ttl_seconds_ != 0) {
            pipeline_.append({"EXPIRE", key, std::to_string(ttl_seconds_)});
        }
    }

    RedisPipeline& pipeline_;
    std::uint64_t ttl_seconds_;
    std::size_t keys_ = 0;
    std::size_t members_ = 0;
};

// Every hit has one URL and one user agent, so each list's counts add up to the minute's hits.
Scored with_counts(SyntheticTraffic& traffic, const std::vector<std::string>& texts, std::uint64_t hits)
{
    const auto counts = traffic.split(hits, texts.size());
    Scored scored;
    scored.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        scored.emplace_back(texts[i], counts[i]);
    }
    return scored;
}

// The generator of one minute or hour of local time, the periods the key names follow: re-seeding
// a minute later writes every period it shares with the earlier run exactly as that run did.
SyntheticTraffic period_traffic(std::uint64_t seed, const LocalMoment& moment, std::int64_t period_seconds)
{
    return SyntheticTraffic::for_period(seed, (moment.unix_seconds() + moment.utc_offset.count()) / period_seconds);
}

LocalMoment minute_moment(const LocalMoment& moment, int minutes_back)
{
    return moment.shifted_back(std::chrono::minutes(minutes_back));
}

// One client's user agents, URLs and classification for one minute.
void write_client_minute(KeyWriter& writer, SyntheticTraffic& traffic, const RedisClientKey& keys, std::uint64_t hits,
                         std::size_t user_agents, std::size_t urls)
{
    writer.replaced_sorted_set(keys.ua_key, with_counts(traffic, traffic.user_agents(user_agents), hits));
    writer.replaced_sorted_set(keys.urls_key, with_counts(traffic, traffic.urls(urls), hits));
    writer.classes(keys.classes_key, traffic.split_classes(hits));
}

// Scores within the window; in population mode some clients also keep a host seen a day ago.
void write_vhosts(KeyWriter& writer, SyntheticTraffic& traffic, const std::string& client, const LocalMoment& moment,
                  std::size_t count, bool with_stale)
{
    const auto now = static_cast<std::uint64_t>(moment.unix_seconds());
    // Scores are Unix times, which cannot go before the epoch even for a moment just after it.
    const auto ago = [now](std::uint64_t seconds) { return now > seconds ? now - seconds : 0; };
    Scored scored;
    for (auto& name : traffic.vhosts(count)) {
        scored.emplace_back(std::move(name), ago(traffic.between(0, vhost_age_limit)));
    }
    if (with_stale) {
        scored.emplace_back("old." + traffic.vhosts(1).front(), ago(86400));
    }
    writer.sorted_set(RedisClientKey::make(client, moment, KeyForm::Ordinary).vhosts_key, scored, false);
}

std::size_t at_least_one(SyntheticTraffic& traffic, std::size_t most)
{
    return most == 0 ? 0 : static_cast<std::size_t>(traffic.between(1, most));
}

void write_population(const SeedOptions& options, KeyWriter& writer, SyntheticTraffic& traffic, SeedSummary& summary)
{
    const auto clients = traffic.client_addresses(options.clients);
    const auto heavy = std::min(options.heavy_hitters, clients.size());
    std::vector<std::uint64_t> totals(clients.size(), 0);
    for (int minute = 0; minute < minutes_written; ++minute) {
        const auto moment = minute_moment(summary.moment, minute);
        auto minute_traffic = period_traffic(options.seed, moment, 60);
        Scored hits;
        for (std::size_t c = 0; c < clients.size(); ++c) {
            const bool is_heavy = c < heavy;
            if (!is_heavy && !minute_traffic.chance(0.7)) {
                continue;
            }
            const auto count = is_heavy ? minute_traffic.between(heavy_minimum_per_minute, 200)
                                        : minute_traffic.between(1, heavy_minimum_per_minute - 1);
            hits.emplace_back(clients[c], count);
            totals[c] += minute == 0 ? 0 : count;
            // No more URLs or user agents than hits: each hit has one of each.
            const auto user_agents = std::min(at_least_one(minute_traffic, options.user_agents), count);
            const auto urls = std::min(at_least_one(minute_traffic, options.urls), count);
            write_client_minute(writer, minute_traffic, RedisClientKey::make(clients[c], moment, KeyForm::Ordinary),
                                count, user_agents, urls);
        }
        writer.sorted_set(minute_hits_key(moment), hits, true);
    }
    for (std::size_t c = 0; c < clients.size(); ++c) {
        const auto window = at_least_one(traffic, options.vhosts);
        write_vhosts(writer, traffic, clients[c], summary.moment, window, traffic.chance(0.3));
        if (c < heavy) {
            summary.heavy_hitters.push_back({clients[c], totals[c], window});
        }
    }
    summary.clients = clients.size();
}

void write_block_lists(const SeedOptions& options, KeyWriter& writer, SyntheticTraffic& traffic, SeedSummary& summary)
{
    if (options.block_members == 0) {
        return;
    }
    const auto blocked = traffic.client_addresses(options.block_members * 2);
    for (std::size_t hour = 0; hour <= options.hours; ++hour) {
        const auto moment = summary.moment.shifted_back(std::chrono::hours(hour));
        auto hour_traffic = period_traffic(options.seed, moment, 3600);
        const auto keys = hour_block_keys(moment);
        for (const auto* key : {&keys.code_418_key, &keys.code_429_key}) {
            Scored members;
            for (const auto index : hour_traffic.pick(blocked.size(), options.block_members)) {
                members.emplace_back(blocked[index], hour_traffic.between(1, 500));
            }
            writer.sorted_set(*key, members, false);
            summary.block_keys.push_back(*key);
        }
    }
}

void write_single_client(const SeedOptions& options, KeyWriter& writer, SyntheticTraffic& traffic, SeedSummary& summary)
{
    const auto& client = *options.only_client;
    for (int minute = 0; minute < minutes_written; ++minute) {
        const auto moment = minute_moment(summary.moment, minute);
        auto minute_traffic = period_traffic(options.seed, moment, 60);
        write_client_minute(writer, minute_traffic, RedisClientKey::make(client, moment, KeyForm::Ordinary),
                            options.hits, options.user_agents, options.urls);
        writer.sorted_set(minute_hits_key(moment), {{client, options.hits}}, true);
    }
    write_vhosts(writer, traffic, client, summary.moment, options.vhosts, false);
    summary.clients = 1;
    const auto five_minutes = options.hits * (minutes_written - 1);
    if (five_minutes >= 100) {
        summary.heavy_hitters.push_back({client, five_minutes, options.vhosts});
    }
}

}  // namespace

LocalMoment seed_moment(const SeedOptions& options)
{
    if (!options.at_unix) {
        return LocalMoment::now();
    }
    return LocalMoment::at(std::chrono::system_clock::time_point(std::chrono::seconds(*options.at_unix)));
}

SeedSummary seed_traffic(const SeedOptions& options, RedisPipeline& pipeline)
{
    SeedSummary summary;
    summary.moment = seed_moment(options);
    SyntheticTraffic traffic(options.seed);
    KeyWriter writer(pipeline, options.ttl_seconds);
    if (options.only_client) {
        write_single_client(options, writer, traffic, summary);
    } else {
        write_population(options, writer, traffic, summary);
        write_block_lists(options, writer, traffic, summary);
    }
    pipeline.flush();
    // As the server ranks: window count, then hits over the five minutes, then the address's bytes.
    std::sort(summary.heavy_hitters.begin(), summary.heavy_hitters.end(),
              [](const SeededClient& a, const SeededClient& b) {
                  if (a.window_vhosts != b.window_vhosts) {
                      return a.window_vhosts > b.window_vhosts;
                  }
                  if (a.hits_five_minutes != b.hits_five_minutes) {
                      return a.hits_five_minutes > b.hits_five_minutes;
                  }
                  return a.address < b.address;
              });
    summary.keys = writer.keys();
    summary.members = writer.members();
    summary.commands = pipeline.commands_sent();
    return summary;
}

}  // namespace quillmarsh::seed
