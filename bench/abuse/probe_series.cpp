#include "probe_series.hpp"

#include <algorithm>
#include <exception>
#include <optional>

namespace qmabuse {

namespace {

// A probe waits this long for an answer; longer than any target, so a late answer is seen as late.
constexpr auto probe_timeout = std::chrono::seconds(10);

}  // namespace

ProbeSeries::ProbeSeries(std::uint16_t port, std::string client_ip, std::chrono::milliseconds every)
    : thread_(
        [this, port, client_ip = std::move(client_ip), every]() mutable { run(port, std::move(client_ip), every); })
{}

ProbeSeries::~ProbeSeries() { stop(); }

std::vector<ProbeResult> ProbeSeries::stop()
{
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    return results_;
}

void ProbeSeries::run(std::uint16_t port, std::string client_ip, std::chrono::milliseconds every)
{
    std::optional<Probe> probe;
    try {
        probe.emplace(port, client_ip, probe_timeout);
    } catch (const std::exception& error) {
        results_.push_back({std::nullopt, std::string("cannot connect: ") + error.what(), {}});
        return;
    }
    while (!stopping_) {
        const auto next = std::chrono::steady_clock::now() + every;
        results_.push_back(probe->get(probe_timeout));
        if (!results_.back().status) {
            // The connection may be gone with the failure: the next ask gets a fresh one.
            try {
                probe.emplace(port, client_ip, probe_timeout);
            } catch (const std::exception&) {
            }
        }
        while (!stopping_ && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

std::string summarize(const std::vector<ProbeResult>& results, std::chrono::milliseconds within)
{
    const auto in_time = [within](const ProbeResult& r) { return r.status == 0 && r.took <= within; };
    const auto answered = std::count_if(results.begin(), results.end(), in_time);
    std::chrono::milliseconds longest{0};
    for (const auto& result : results) {
        longest = std::max(longest, result.took);
    }
    std::string text = std::to_string(results.size()) + " asked, " + std::to_string(answered)
                       + " answered (status 0) within " + std::to_string(within.count()) + " ms, longest "
                       + std::to_string(longest.count()) + " ms";
    const auto late = std::find_if_not(results.begin(), results.end(), in_time);
    if (late != results.end()) {
        text += "; first other: " + late->describe();
    }
    return text;
}

}  // namespace qmabuse
