// quillmarsh-seed: fills a Redis server with synthetic traffic for trying out and measuring the server.

#include "redis_pipeline.hpp"
#include "seed_options.hpp"
#include "seed_report.hpp"
#include "seed_target.hpp"
#include "traffic_seeder.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

namespace {

using quillmarsh::seed::SeedOptions;
using quillmarsh::seed::TargetOverrides;

// Sizes beyond this are typing mistakes: they would take hours and more memory than Redis has.
const CLI::Range size_limit(0, 10'000'000);

// Binds each option to a field of options or target, so both objects must outlive the parse. Where
// a default is captured, --help shows the value the field holds at this point, which means the
// defaults are set in the structs and not here.
void add_options(CLI::App& app, SeedOptions& options, TargetOverrides& target)
{
    app.add_option("--redis", options.redis_url,
                   "Redis URL, written as the server's api.upstream_url: redis://[user:password@]host[:port][/db] "
                   "or redis+unix:///path/to/redis.sock")
        ->capture_default_str();
    // No default is captured for the host and the port, because the ones in --redis hold unless
    // these options are given.
    app.add_option("--host", target.host, "Redis host; overrides the host of --redis");
    app.add_option("--port", target.port, "Redis port; overrides the port of --redis");
    app.add_option("--clients", options.clients,
                   "Clients in the traffic: heavy hitters in every minute, the others in most")
        ->capture_default_str()
        ->check(size_limit);
    app.add_option("--heavy", options.heavy_hitters,
                   "How many of them are heavy hitters (>= 100 hits over the five minutes)")
        ->capture_default_str()
        ->check(size_limit);
    app.add_option("--user-agents", options.user_agents,
                   "User agents per client and minute (at most, or exactly with --client)")
        ->capture_default_str()
        ->check(size_limit);
    app.add_option("--urls", options.urls, "URLs per client and minute (at most, or exactly with --client)")
        ->capture_default_str()
        ->check(size_limit);
    app.add_option("--vhosts", options.vhosts,
                   "Virtual hosts per client within the last 300 s (at most, or exactly with --client)")
        ->capture_default_str()
        ->check(size_limit);
    // The upper bound matches the 8784 hours that quillmarsh-api-client names as the most for its
    // own --hours.
    app.add_option("--hours", options.hours, "Hours of block lists before the current one")
        ->capture_default_str()
        ->check(CLI::Range(0, 8784));
    app.add_option("--block-members", options.block_members,
                   "Members of each hourly _418 and _429 list (0 writes none)")
        ->capture_default_str()
        ->check(size_limit);
    app.add_option("--client", options.only_client,
                   "Seed only this client, with exactly the sizes given (growth benchmarks)");
    // The bounds are written as 64-bit values because 1'000'000'000'000 does not fit a 32-bit int.
    app.add_option("--hits", options.hits,
                   "Hits per minute of the --client client; its URL and user-agent counts add up to "
                   "them unless it has more URLs or user agents than hits")
        ->capture_default_str()
        ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{1'000'000'000'000}));
    app.add_option("--seed", options.seed, "Random seed: the same seed writes the same data")->capture_default_str();
    app.add_option("--ttl", options.ttl_seconds, "Expiry of the per-minute keys in seconds (0: none)")
        ->capture_default_str()
        ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{1'000'000'000}));
    // No default is shown, since without this option the current time is used.
    app.add_option("--at", options.at_unix, "Write the traffic for this Unix time instead of now")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{253402300799}));  // up to the year 9999
    // A larger batch waits for replies less often, but a refused command is also noticed later:
    // with 1000, its reply may be read after up to 999 further commands have been queued.
    app.add_option("--batch", options.batch, "Commands sent before their replies are read")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
}

}  // namespace

// Reads the options, connects, writes the traffic and prints a summary, in that order. The exit
// status is 0 once the summary is printed and 1 when an exception ends the run.
int main(int argc, char** argv)
{
    CLI::App app{"Writes synthetic web traffic into Redis in the shapes the log-processing programs use.",
                 "quillmarsh-seed"};
    SeedOptions options;
    TargetOverrides overrides;
    add_options(app, options, overrides);
    // On a parse error or --help this macro prints the text and returns from main with the
    // parser's own exit code, so nothing below runs and no connection is opened.
    CLI11_PARSE(app, argc, argv);
    try {
        // The constructor connects, authenticates and selects the database, so a wrong address or
        // password ends the run before seed_traffic starts.
        quillmarsh::seed::RedisPipeline pipeline(quillmarsh::seed::resolve_target(options.redis_url, overrides),
                                                 options.batch);
        // If this throws, no summary is printed, and nothing here takes back commands that Redis
        // has already carried out.
        const auto summary = quillmarsh::seed::seed_traffic(options, pipeline);
        quillmarsh::seed::print_summary(std::cout, summary);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "quillmarsh-seed: " << error.what() << '\n';
        return 1;
    }
}
