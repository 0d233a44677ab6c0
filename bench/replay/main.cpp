// qm-bench-replay: the Redis work of the service's calls without the service, as the limit that the
// server is measured against: asynchronous like the server, one thread per core. Prints one line
// of key=value fields.

#include "../common/local_keys.hpp"
#include "calls.hpp"
#include "load.hpp"

#include <CLI/CLI.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string call = "get";
    std::string client;
    std::int32_t limit = 10;
    std::uint32_t hours = 24;
    unsigned concurrency = 1;
    // hardware_concurrency may return 0 when the number is unknown; max keeps at least one thread
    // to run the calls.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::uint64_t requests = 1000;
    double seconds = 10;
    bool strand_per_call = false;
    bool context_per_thread = false;
};

// Linux reports ru_maxrss in kilobytes, and it is the peak over the life of the process, not the
// current size.
long peak_rss_kb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool is_loopback(const std::string& host) { return host.rfind("127.", 0) == 0 || host == "localhost" || host == "::1"; }

// Turns the options into a function that starts one fresh call per invocation. The lambdas capture
// copies and change nothing they hold, so several workers can invoke the same one at once.
qmbench::CallFactory make_call(const Options& options)
{
    const qmbench::RedisEndpoint endpoint{options.host, options.port};
    if (options.call == "get") {
        return
            [endpoint, client = options.client] { return qmbench::replay_get(endpoint, client, qmbench::unix_now()); };
    }
    if (options.call == "top" || options.call == "over") {
        const auto mode = options.call == "top" ? qmbench::RankMode::top : qmbench::RankMode::over;
        return [endpoint, mode, limit = options.limit] { return qmbench::replay_ranked(endpoint, mode, limit); };
    }
    // Reached for "blocks" alone, because the parser admits no names besides the four listed in
    // main.
    return [endpoint, hours = options.hours] { return qmbench::replay_blocks(endpoint, hours); };
}

}  // namespace

int main(int argc, char** argv)
{
    // The initial values serve as defaults: an option absent from the command line leaves its
    // field untouched.
    Options options;
    CLI::App app{"Replays the Redis work of the service's calls with plain hiredis"};
    app.add_option("--host", options.host, "Redis host (loopback only)");
    app.add_option("--port", options.port, "Redis port");
    app.add_option("--call", options.call, "get, top, over or blocks")
        ->check(CLI::IsMember(std::set<std::string>{"get", "top", "over", "blocks"}));
    app.add_option("--client", options.client, "client IP text for get");
    app.add_option("--limit", options.limit, "max_results of top, threshold of over");
    app.add_option("--hours", options.hours, "hours_back of blocks");
    app.add_option("--concurrency", options.concurrency, "calls in flight")->check(CLI::Range(1u, 100000u));
    app.add_option("--threads", options.threads, "threads running the calls (default: one per core)")
        ->check(CLI::Range(1u, 256u));
    app.add_option("--requests", options.requests, "number of calls")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100000000}));
    app.add_option("--seconds", options.seconds, "time limit of the run")->check(CLI::Range(0.1, 600.0));
    app.add_flag("--strand-per-call", options.strand_per_call,
                 "run each call on a strand of its own, as the server does (to measure what that costs)");
    app.add_flag("--context-per-thread", options.context_per_thread,
                 "one io_context per thread, each call in flight staying on one, as the server keeps a call "
                 "on its worker (to measure what one shared queue gives)");
    // On a parse error or a help request this macro prints the message and returns from main with
    // the parser's exit code.
    CLI11_PARSE(app, argc, argv);
    // Tested before the plan is made, so a refused host gets no connection; status 2 sets this
    // case apart from failed calls, which give 1.
    if (!is_loopback(options.host)) {
        std::cerr << "refusing a non-loopback Redis host: " << options.host << '\n';
        return 2;
    }

    const qmbench::LoadPlan plan{
        .concurrency = options.concurrency,
        .threads = options.threads,
        .requests = options.requests,
        .time_limit = std::chrono::milliseconds(static_cast<std::int64_t>(options.seconds * 1000)),
        .strand_per_call = options.strand_per_call,
        .context_per_thread = options.context_per_thread,
    };
    // Blocks until the workers have finished. The outcome is not const because percentile reorders
    // its latencies.
    auto outcome = qmbench::run_load(plan, make_call(options));
    const auto done = outcome.latencies_us.size();
    // Both ratios are guarded against a zero divisor, so a run without a successful call prints 0.
    // For example, 4,000 calls in 10 seconds make 400 per second, and 2 CPU seconds over them make
    // 500 microseconds each.
    const double calls_per_second = outcome.seconds > 0 ? static_cast<double>(done) / outcome.seconds : 0;
    const double cpu_us_per_call = done > 0 ? outcome.cpu_seconds * 1e6 / static_cast<double>(done) : 0;
    // The two percentile calls may be evaluated in either order. Both rearrange the same vector,
    // but its values stay the same, so the results do not depend on which goes first.
    std::printf("calls=%zu failed=%llu seconds=%.3f calls_per_s=%.1f p50_us=%lld p99_us=%lld cpu_us_per_call=%.1f "
                "entries_per_call=%.1f peak_rss_kb=%ld\n",
                done, static_cast<unsigned long long>(outcome.failed), outcome.seconds, calls_per_second,
                static_cast<long long>(qmbench::percentile(outcome.latencies_us, 0.50)),
                static_cast<long long>(qmbench::percentile(outcome.latencies_us, 0.99)), cpu_us_per_call,
                done > 0 ? static_cast<double>(outcome.entries) / static_cast<double>(done) : 0.0, peak_rss_kb());
    // Comes after the result line, so a run with some failures still reports its figures; the
    // first message goes to the error stream and leaves that line parseable.
    if (outcome.failed != 0) {
        std::cerr << "first failure: " << outcome.first_failure << '\n';
        return 1;
    }
    return 0;
}
