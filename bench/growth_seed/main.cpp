// qm-bench-growth-seed: writes data of chosen sizes for the growth measurements: one client's
// user-agent and URL sets (the same N members in every minute of a span around now, so a report
// merges them to N of each), its classification hashes and virtual hosts, and the hourly block
// lists of the last hours. Pipelined, so even 100,000 members take moments.

#include "../common/local_keys.hpp"
#include "redis_pipeline.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace {

// Counts score and member pairs, not strings: a full ZADD holds 2,002 strings, and 100,000 members
// become 100 commands.
constexpr std::size_t members_per_command = 1000;
constexpr std::size_t commands_per_batch = 100;

using quillmarsh::seed::RedisPipeline;

// The default span is nine minutes, from six before now to two after. A report that reads the five
// minutes before its own time thus still finds full sets about three minutes after seeding.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 6379;
    std::string client;
    std::size_t members = 10;
    int from_minute = -6;
    int to_minute = 2;
    std::size_t vhosts = 5;
    unsigned block_hours = 0;
    std::size_t block_members = 20;
};

// ZADD key score member ..., in batches.
void append_sorted_set(RedisPipeline& pipeline, const std::string& key, std::size_t members, const std::string& prefix,
                       std::int64_t base_score)
{
    // 2,500 members give commands of 1,000, 1,000 and 500 pairs. Zero members append nothing, so
    // no ZADD goes out without pairs.
    for (std::size_t first = 0; first < members; first += members_per_command) {
        std::vector<std::string> command{"ZADD", key};
        for (std::size_t i = first; i < std::min(members, first + members_per_command); ++i) {
            // ZADD takes the score ahead of its member. Scores repeat every 50 members: with base
            // 1, members 0 and 50 both score 1 and member 49 scores 50.
            command.push_back(std::to_string(base_score + static_cast<std::int64_t>(i % 50)));
            // The index keeps the names distinct and equal between runs, so a second run updates
            // members that are still there instead of adding more.
            command.push_back(prefix + std::to_string(i));
        }
        pipeline.append(command);
    }
}

void append_client(RedisPipeline& pipeline, const Options& options, std::int64_t now)
{
    for (int m = options.from_minute; m <= options.to_minute; ++m) {
        const std::int64_t at = now + std::int64_t{60} * m;
        append_sorted_set(pipeline, qmbench::ua_key(options.client, at), options.members,
                          "Mozilla/5.0 (X11; Linux x86_64) bench-agent/", 1);
        append_sorted_set(pipeline, qmbench::urls_key(options.client, at), options.members,
                          "/catalogue/items/page?id=", 1);
        // HSET replaces values, so seeding the same minute twice does not double the counts.
        pipeline.append({"HSET", qmbench::classes_key(options.client, at), "dynamic", "3", "malicious", "1", "spam",
                         "0", "static", "5", "path", "2"});
    }
    // Unlike the sets above, the hosts go into a single command, however many there are.
    std::vector<std::string> vhosts{"ZADD", qmbench::vhosts_key(options.client)};
    for (std::size_t i = 0; i < options.vhosts; ++i) {
        // Scores are times from now - 99 to now, whatever the count, so the hosts stay inside a
        // 300-second window for about 200 seconds after seeding.
        vhosts.push_back(std::to_string(now - static_cast<std::int64_t>(i % 100)));
        vhosts.push_back("vhost" + std::to_string(i) + ".example.org");
    }
    // Redis rejects a ZADD that has no pairs, so zero hosts must send nothing.
    if (options.vhosts > 0) {
        pipeline.append(vhosts);
    }
}

void append_blocks(RedisPipeline& pipeline, const Options& options, std::int64_t now)
{
    // Hour 0 is the current one and the bound is included: block_hours 24 writes 25 hours. A value
    // of 0 would still write the current hour, which is why main tests for it before calling.
    for (unsigned h = 0; h <= options.block_hours; ++h) {
        const std::int64_t at = now - std::int64_t{3600} * h;
        append_sorted_set(pipeline, qmbench::code_418_key(at), options.block_members, "203.0.113.", now);
        append_sorted_set(pipeline, qmbench::code_429_key(at), options.block_members, "198.51.100.", now);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    CLI::App app{"Writes growth-measurement data into a private Redis"};
    app.add_option("--host", options.host, "Redis host (loopback only)");
    app.add_option("--port", options.port, "Redis port");
    app.add_option("--client", options.client, "client whose sets are written (none: skip)");
    app.add_option("--members", options.members, "members of each user-agent and URL set");
    app.add_option("--from-minute", options.from_minute, "first minute written, relative to now");
    app.add_option("--to-minute", options.to_minute, "last minute written, relative to now");
    app.add_option("--vhosts", options.vhosts, "virtual hosts inside the window");
    app.add_option("--block-hours", options.block_hours, "hours of block lists written (0: skip)");
    app.add_option("--block-members", options.block_members, "members of each block list");
    CLI11_PARSE(app, argc, argv);
    // Searching at position 0 only makes rfind a prefix test. The check stands ahead of the
    // client's setup, so a refused host is not written to.
    if (options.host.rfind("127.", 0) != 0 && options.host != "localhost") {
        std::cerr << "refusing a non-loopback Redis host: " << options.host << '\n';
        return 2;
    }
    try {
        quillmarsh::redis::StoreClient target;
        target.endpoint = quillmarsh::redis::TcpEndpoint{options.host, options.port};
        RedisPipeline pipeline(target, commands_per_batch);
        // One clock reading serves both writers, so their minutes, hours and scores refer to the
        // same instant.
        const std::int64_t now = qmbench::unix_now();
        if (!options.client.empty()) {
            append_client(pipeline, options, now);
        }
        if (options.block_hours > 0) {
            append_blocks(pipeline, options, now);
        }
        // Kept inside the try, so a failure while sending the last commands also ends with status
        // 1.
        pipeline.flush();
    } catch (const std::exception& error) {
        std::cerr << "growth seed failed: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
