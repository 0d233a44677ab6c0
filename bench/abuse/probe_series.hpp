#pragma once
// The well-behaved `get` asked again and again, every `every`, on one connection opened before a
// load, from a thread of its own: whether an ordinary call was answered in time throughout the
// load, not only at one moment of it.

#include "probe.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qmabuse {

class ProbeSeries {
public:
    // Connects at once (a failure is reported by `summary`, not thrown) and starts asking.
    ProbeSeries(std::uint16_t port, std::string client_ip, std::chrono::milliseconds every);
    ~ProbeSeries();
    ProbeSeries(const ProbeSeries&) = delete;
    ProbeSeries& operator=(const ProbeSeries&) = delete;

    // Stops asking (the call in flight is awaited) and returns every result in order.
    std::vector<ProbeResult> stop();

private:
    void run(std::uint16_t port, std::string client_ip, std::chrono::milliseconds every);

    std::atomic<bool> stopping_{false};
    std::vector<ProbeResult> results_;
    std::thread thread_;
};

// "12 asked, 12 answered (status 0) within 5000 ms, longest 38 ms" and, when some were not, the
// first of them described.
std::string summarize(const std::vector<ProbeResult>& results, std::chrono::milliseconds within);

}  // namespace qmabuse
