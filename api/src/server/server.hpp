#pragma once
// Plaintext HTTP/2 (prior knowledge) gRPC server: the listener, the accept loop and the worker pool.

#include "rpc/limits.hpp"
#include "rpc/router.hpp"
#include "server/limits.hpp"
#include "server/metrics_listener.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace quillmarsh::api::server {

// What all client connections together may hold.
struct ServerBudgets {
    // Connections open at once (at least one); accepting pauses beyond.
    std::size_t client_connections = 1;
    // The one memory account: request buffers, answers waiting and the calls' working memory,
    // all connections together.
    std::size_t memory_budget = limits::memory_budget_per_process;
    // Operations running at once, all connections together, and the run slots beside them kept for
    // connections that have nothing running.
    std::size_t operations = limits::operations_running_per_process;
    std::size_t operations_for_idle_connections = limits::operations_reserved_for_idle_connections;
    // Each connection's deadlines: preface, idle, write stall, the grace after GOAWAY.
    ConnectionTimeouts timeouts{};
    // What each connection's peer may make it hold in streams, header fields and request bytes.
    rpc::DispatcherLimits connection_limits{};
};

class Server {
public:
    // Builds the worker pool (default_worker_count threads unless `threads` is given); throws
    // std::system_error when the pool cannot be built. Opens nothing yet.
    Server(std::shared_ptr<const rpc::Router> router, ServerBudgets budgets, unsigned threads = 0);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens ("ip:port", port 0 for an ephemeral one): address reuse on, backlog 128.
    // Throws std::system_error on failure (address in use, no permission).
    void listen(std::string_view address);

    // The bound port, once listening (0 after stop() or once the listener is closed).
    std::uint16_t port() const;

    // Opens the metrics listener (see metrics_listener.hpp) on `address` and counts from now on:
    // before run(), once. Its exposition holds the calls, the server's own metrics, the process
    // metrics and `sources`' collectors. Throws std::system_error when the address does not parse
    // or cannot be listened on. A server that is never asked counts nothing.
    void serve_metrics(std::string_view address, MetricsSources sources);

    // The metrics listener's bound port (0 without one).
    std::uint16_t metrics_port() const;

    // Before run(), once: SIGTERM and SIGINT drain the server instead of ending the process.
    // The first signal calls `on_drain`, closes the listener, and gives every connection the
    // graceful GOAWAY; run() returns once the last connection has closed, or after `limit`,
    // cutting what remains. A second signal ends the process at once, by the signal's default
    // action.
    void drain_on_signals(std::chrono::seconds limit, std::function<void()> on_drain);

    // Runs the accept loop on the calling thread until stop() or an accept failure that is neither
    // transient nor a lack of resources, which closes the listener and returns normally.
    void run();

    // Thread-safe (but not from inside a call): ends run(), closes the listener and the connections,
    // joins the workers. Waits for run() to return first.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmarsh::api::server
