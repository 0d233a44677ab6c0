/*
 * Drives a fixed number of coroutines that repeat one call until the request count or the deadline
 * stops them. The workers draw tickets from a shared counter, gather results privately and merge
 * them under a lock when they finish. They are queued before the threads start, and the threads
 * are joined before the outcome is read, so that final read needs no lock.
 */
#include "load.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qmbench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The limits and the factory are set before the workers start and then just read. The factory is
// invoked from several threads at once, so it must tolerate that. merge_lock guards outcome during
// the merges.
struct SharedRun {
    std::uint64_t requests;
    Clock::time_point deadline;
    CallFactory call;
    std::atomic<std::uint64_t> issued{0};
    std::mutex merge_lock;
    LoadOutcome outcome;
};

struct WorkerTally {
    std::vector<std::int64_t> latencies;
    std::uint64_t failed = 0;
    std::uint64_t entries = 0;
    std::string first_failure;
};

void merge_into(SharedRun& run, WorkerTally& tally)
{
    std::lock_guard lock(run.merge_lock);
    auto& outcome = run.outcome;
    outcome.latencies_us.insert(outcome.latencies_us.end(), tally.latencies.begin(), tally.latencies.end());
    outcome.entries += tally.entries;
    // Must precede the addition to outcome.failed, since a zero there is what shows that no
    // message has been kept yet.
    if (outcome.failed == 0 && tally.failed != 0) {
        outcome.first_failure = tally.first_failure;
    }
    outcome.failed += tally.failed;
}

asio::awaitable<void> worker(std::shared_ptr<SharedRun> run, bool strand_per_call)
{
    WorkerTally tally;
    // fetch_add returns the old value, so 1,000 requests hand out the valid tickets 0 to 999. The
    // deadline is looked at between calls; a call already under way runs to its end and can exceed
    // it.
    while (run->issued.fetch_add(1) < run->requests && Clock::now() < run->deadline) {
        const auto start = Clock::now();
        try {
            if (strand_per_call) {
                auto strand = asio::make_strand(co_await asio::this_coro::executor);
                // The call runs on the new strand, while this worker resumes on its own executor
                // with the result.
                tally.entries += co_await asio::co_spawn(strand, run->call(), asio::use_awaitable);
            } else {
                tally.entries += co_await run->call();
            }
            const auto elapsed = Clock::now() - start;
            tally.latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
        } catch (const std::exception& error) {
            if (tally.failed++ == 0) {
                tally.first_failure = error.what();
            }
        }
    }
    merge_into(*run, tally);
}

}  // namespace

LoadOutcome run_load(const LoadPlan& plan, CallFactory call)
{
    auto run = std::make_shared<SharedRun>();
    run->requests = plan.requests;
    run->deadline = Clock::now() + plan.time_limit;
    run->call = std::move(call);
    // Either one shared io_context, or one per thread (each run by its own thread only).
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    // With a shared context the index i % context_count below is 0 for each worker and thread;
    // otherwise 10 workers on 4 contexts split 3, 3, 2, 2.
    const unsigned context_count = plan.context_per_thread ? plan.threads : 1;
    for (unsigned i = 0; i < context_count; ++i) {
        contexts.push_back(
            std::make_unique<asio::io_context>(plan.context_per_thread ? 1 : static_cast<int>(plan.threads)));
    }
    // Work has to be queued before the threads start, because run() returns at once on a context
    // that has none.
    for (unsigned i = 0; i < plan.concurrency; ++i) {
        asio::co_spawn(*contexts[i % context_count], worker(run, plan.strand_per_call), asio::detached);
    }
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    {
        // The closing brace joins the threads, so the time and CPU readings after it cover the
        // finished run.
        std::vector<std::jthread> threads;
        for (unsigned i = 0; i < plan.threads; ++i) {
            threads.emplace_back([context = contexts[i % context_count].get()] { context->run(); });
        }
    }
    run->outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run->outcome.cpu_seconds = process_cpu_seconds() - cpu_before;
    return std::move(run->outcome);
}

// Ten samples at 0.50 give rank 5, index 4; at 0.99 the rank is 9.9 rounded up to 10, index 9. The
// clamp turns fraction 0 into the smallest sample. The vector is reordered but keeps its values,
// so it can be queried again.
std::int64_t percentile(std::vector<std::int64_t>& samples, double fraction)
{
    if (samples.empty()) {
        return 0;
    }
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    const std::size_t index = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index];
}

}  // namespace qmbench
