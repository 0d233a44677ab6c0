#pragma once
// The second listener, opened only when asked for: plain HTTP/1.1 for the operator's tools.
//   GET /metrics  the Prometheus text exposition of every collector;
//   GET /healthz  200 while the process serves;
//   GET /readyz   200 when the readiness check finds nothing wrong, else 503 with its reason.
// It runs on the accept loop's context, never on a worker, and is bounded: a few connections at
// once (more wait in the backlog), a small request head and no body, a deadline on every read and
// write. Boost.Beast stays inside the .cpp.

#include "metrics/collector.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::api::server {

// Why the server cannot serve calls now, or nothing when it can; the reason goes to the prober as
// it is, so it must never carry a secret. Runs on the listener's context and bounds its own time.
using ReadinessCheck = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct MetricsSources {
    std::vector<std::shared_ptr<const metrics::Collector>> collectors;
    ReadinessCheck readiness;  // none: ready whenever the process serves
};

class MetricsListener {
public:
    // Binds and listens on `address` ("ip:port", "[ipv6]:port") in `context`; throws
    // std::system_error for an address that does not parse or cannot be listened on. Serves once
    // the context runs.
    MetricsListener(boost::asio::io_context& context, std::string_view address, MetricsSources sources);
    // Closes the listener; connections still open end with the context.
    ~MetricsListener();
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    std::uint16_t port() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::api::server
