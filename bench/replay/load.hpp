#pragma once
// Runs one kind of call from a fixed number of threads, back to back, until a request count or a
// time limit is reached, and collects each call's latency.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qmbench {

struct LoadPlan {
    unsigned concurrency = 1;
    std::uint64_t requests = 1000;
    std::chrono::milliseconds time_limit{10000};
};

struct LoadOutcome {
    std::vector<std::int64_t> latencies_us;  // succeeded calls only, unordered
    std::uint64_t failed = 0;
    std::string first_failure;
    std::uint64_t entries = 0;  // summed answer sizes of the succeeded calls
    double seconds = 0;         // wall time of the whole run
    double cpu_seconds = 0;     // user + system time of this process during the run
};

// `call` returns the number of entries of its answer and throws on failure.
LoadOutcome run_load(const LoadPlan& plan, const std::function<std::size_t()>& call);

// The value below which `fraction` of the sorted samples lie (nearest rank); 0 when empty.
std::int64_t percentile(std::vector<std::int64_t>& samples, double fraction);

}  // namespace qmbench
