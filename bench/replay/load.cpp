#include "load.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

namespace qmbench {
namespace {

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct SharedRun {
    const LoadPlan& plan;
    const std::function<std::size_t()>& call;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<std::uint64_t> issued{0};
    std::mutex merge_lock;
    LoadOutcome outcome;
};

void worker(SharedRun& run) {
    std::vector<std::int64_t> latencies;
    std::uint64_t failed = 0;
    std::uint64_t entries = 0;
    std::string first_failure;
    while (run.issued.fetch_add(1) < run.plan.requests && std::chrono::steady_clock::now() < run.deadline) {
        const auto start = std::chrono::steady_clock::now();
        try {
            entries += run.call();
            const auto elapsed = std::chrono::steady_clock::now() - start;
            latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
        } catch (const std::exception& error) {
            if (failed++ == 0) {
                first_failure = error.what();
            }
        }
    }
    std::lock_guard lock(run.merge_lock);
    auto& outcome = run.outcome;
    outcome.latencies_us.insert(outcome.latencies_us.end(), latencies.begin(), latencies.end());
    outcome.entries += entries;
    if (outcome.failed == 0 && failed != 0) {
        outcome.first_failure = first_failure;
    }
    outcome.failed += failed;
}

}  // namespace

LoadOutcome run_load(const LoadPlan& plan, const std::function<std::size_t()>& call) {
    SharedRun run{plan, call, std::chrono::steady_clock::now() + plan.time_limit, {}, {}, {}};
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        threads.reserve(plan.concurrency);
        for (unsigned i = 0; i < plan.concurrency; ++i) {
            threads.emplace_back([&run] { worker(run); });
        }
    }
    run.outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.outcome.cpu_seconds = process_cpu_seconds() - cpu_before;
    return std::move(run.outcome);
}

std::int64_t percentile(std::vector<std::int64_t>& samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    const std::size_t index = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index];
}

}  // namespace qmbench
