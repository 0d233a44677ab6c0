#pragma once
// Runs one kind of call with a fixed number of calls in flight, each a coroutine doing its calls
// back to back on an io_context run by one thread per core, until a request count or a time
// limit is reached, and collects each call's latency.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qmbench {

struct LoadPlan {
    unsigned concurrency = 1;
    unsigned threads = 2;
    std::uint64_t requests = 1000;
    std::chrono::milliseconds time_limit{10000};
    bool strand_per_call = false;  // run each call on a strand of its own, as the server runs its calls
    // One io_context per thread, the calls in flight dealt out to them in turn and never moving, as
    // the server keeps a call on its worker; otherwise one io_context that every thread runs.
    bool context_per_thread = false;
};

struct LoadOutcome {
    std::vector<std::int64_t> latencies_us;  // succeeded calls only, unordered
    std::uint64_t failed = 0;
    std::string first_failure;
    std::uint64_t entries = 0;  // summed answer sizes of the succeeded calls
    double seconds = 0;         // wall time of the whole run
    double cpu_seconds = 0;     // user + system time of this process during the run
};

// Makes one call: returns the number of entries of its answer, throws on failure.
using CallFactory = std::function<boost::asio::awaitable<std::size_t>()>;

LoadOutcome run_load(const LoadPlan& plan, CallFactory call);

// The value below which `fraction` of the samples lie (nearest rank); 0 when empty.
std::int64_t percentile(std::vector<std::int64_t>& samples, double fraction);

}  // namespace qmbench
