#pragma once
// The server's threads, each running an io_context of its own. A connection lives on one worker
// and its calls run there too unless that worker is busy (its thread ran through the last few
// milliseconds): a call's Redis exchanges, its deadline and its answer then stay on one thread
// with no strand and no wake-up of another thread, while the calls of one busy connection still
// spread over the processors.

#include "rpc/call_place.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quillmarsh::api::server {

using rpc::CallPlace;
using rpc::WorkerExecutor;

// The default number of workers for a machine with `processors` processors: one fewer, at least one.
// The processor left over goes to the work each call causes outside the server (the kernel's
// network work, a Redis server on the same machine, local clients). With a worker on every
// processor, that work takes turns with a worker, and the calls queued on it wait, since a
// worker's calls never move to another.
unsigned default_worker_count(unsigned processors);

// The processors this process may run on (its affinity), at least one.
unsigned available_processors();

class Workers {
public:
    // Starts `count` threads (at least one); throws std::system_error when one cannot start.
    explicit Workers(unsigned count);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // The worker a new connection lives on, in turn.
    std::size_t next_home();
    WorkerExecutor executor(std::size_t worker) const;

    // The worker for a call of a connection living on `home`: home, or when home is busy the one
    // carrying the fewest calls.
    CallPlace place_call(std::size_t home);

    // Calls placed and not yet ended, on all workers.
    std::size_t calls_in_flight() const;
    // Calls placed since the start, counting on.
    std::size_t calls_placed() const { return calls_placed_.load(std::memory_order_relaxed); }

    // Stops and joins the threads, then drops everything still queued or open on any worker.
    // Not from a worker thread.
    void stop();

private:
    struct Worker;
    static bool is_busy(Worker& worker);
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_home_{0};
    std::atomic<std::size_t> calls_placed_{0};
    bool stopped_ = false;
};

}  // namespace quillmarsh::api::server
