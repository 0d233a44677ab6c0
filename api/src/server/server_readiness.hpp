#pragma once
// The readiness the server reports, to /readyz and to the health service alike: the store's
// check, and never ready once the server drains. The health service's probes reuse an answer
// younger than `fresh_for` and never start a second check while one runs, so probes cost Redis
// at most one PING per `fresh_for`, whatever their number.

#include "server/metrics_listener.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace quillmarsh::api::server {

class ServerReadiness {
public:
    static constexpr std::chrono::seconds default_fresh_for{1};

    // `check` may be empty: ready whenever the server is not draining.
    explicit ServerReadiness(ReadinessCheck check, std::chrono::steady_clock::duration fresh_for = default_fresh_for);

    // A check of its own (what /readyz answers); its answer is kept for recent().
    boost::asio::awaitable<std::optional<std::string>> now();
    // A recent answer when one is known, else a check.
    boost::asio::awaitable<std::optional<std::string>> recent();
    // Whether recent() finds nothing wrong.
    boost::asio::awaitable<bool> serving_recently();

    // From now on never ready. Thread-safe.
    void drain() { draining_.store(true); }
    bool draining() const { return draining_.load(); }

private:
    struct Known {
        std::optional<std::string> problem;
        std::chrono::steady_clock::time_point at;
    };

    boost::asio::awaitable<std::optional<std::string>> run_check();
    void keep(const std::optional<std::string>& problem);

    ReadinessCheck check_;
    std::chrono::steady_clock::duration fresh_for_;
    std::atomic<bool> draining_{false};
    std::mutex mutex_;
    std::optional<Known> known_;
    bool checking_ = false;
};

}  // namespace quillmarsh::api::server
