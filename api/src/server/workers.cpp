#include "server/workers.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <optional>
#include <sched.h>
#include <thread>

namespace quillmarsh::api::server {

namespace asio = boost::asio;

unsigned default_worker_count(unsigned processors) { return processors > 1 ? processors - 1 : 1; }

unsigned available_processors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// An io_context whose pending work can be dropped before any of the others is destroyed: a call
// queued on one worker may hold objects of another's (its connection's timers and sockets).
class WorkerContext : public asio::io_context {
public:
    WorkerContext() : asio::io_context(1) {}  // one thread: no locking between threads of its own
    using asio::execution_context::shutdown;
};

}  // namespace

struct Workers::Worker {
    std::atomic<std::size_t> calls{0};
    std::optional<WorkerContext> context{std::in_place};
    std::optional<asio::executor_work_guard<WorkerExecutor>> keep_running{context->get_executor()};
    std::thread thread;
};

Workers::Workers(unsigned count)
{
    workers_.reserve(std::max(1u, count));
    try {
        for (unsigned i = 0; i < std::max(1u, count); ++i) {
            auto& worker = *workers_.emplace_back(std::make_unique<Worker>());
            worker.thread = std::thread([context = &*worker.context] { context->run(); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

Workers::~Workers() { stop(); }

std::size_t Workers::next_home() { return next_home_.fetch_add(1, std::memory_order_relaxed) % workers_.size(); }

WorkerExecutor Workers::executor(std::size_t worker) const { return workers_[worker]->context->get_executor(); }

CallPlace Workers::place_call(std::size_t home)
{
    // Another worker only when it carries less than half the home's calls: with loads about even
    // every call stays at home, and a lone busy connection still spreads to about two to one.
    Worker* chosen = workers_[home].get();
    const std::size_t home_calls = chosen->calls.load(std::memory_order_relaxed);
    std::size_t lowest = home_calls;
    for (const auto& worker : workers_) {
        const std::size_t calls = worker->calls.load(std::memory_order_relaxed);
        if (calls < lowest && calls * 2 < home_calls) {
            lowest = calls;
            chosen = worker.get();
        }
    }
    calls_placed_.fetch_add(1, std::memory_order_relaxed);
    return CallPlace(chosen->context->get_executor(), &chosen->calls);
}

std::size_t Workers::calls_in_flight() const
{
    std::size_t calls = 0;
    for (const auto& worker : workers_) {
        calls += worker->calls.load(std::memory_order_relaxed);
    }
    return calls;
}

void Workers::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    for (auto& worker : workers_) {
        worker->keep_running.reset();
        worker->context->stop();
    }
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
    // Every worker's queue is dropped first, while all the contexts still exist; only then are
    // they destroyed. Dropping closes the connections and abandons the calls.
    for (auto& worker : workers_) {
        worker->context->shutdown();
    }
    for (auto& worker : workers_) {
        worker->context.reset();
    }
}

}  // namespace quillmarsh::api::server
