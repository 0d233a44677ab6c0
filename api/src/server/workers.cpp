#include "server/workers.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <time.h>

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

// How a home worker is judged busy: its thread ran at least this share of the wall time since the
// last look, taken at most once per interval.
constexpr std::int64_t busy_look_interval_ns = 2'000'000;
constexpr double busy_share = 0.9;

std::int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t cpu_ns(clockid_t clock)
{
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

struct Workers::Worker {
    std::atomic<std::size_t> calls{0};
    // The thread's CPU clock and the last look at it (see is_busy).
    clockid_t cpu_clock = CLOCK_THREAD_CPUTIME_ID;
    bool has_cpu_clock = false;
    std::atomic<std::int64_t> looked_at_ns{0};
    std::atomic<std::int64_t> cpu_at_look_ns{0};
    std::atomic<bool> busy{false};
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
            worker.has_cpu_clock = pthread_getcpuclockid(worker.thread.native_handle(), &worker.cpu_clock) == 0;
        }
    } catch (...) {
        stop();
        throw;
    }
}

Workers::~Workers() { stop(); }

std::size_t Workers::next_home() { return next_home_.fetch_add(1, std::memory_order_relaxed) % workers_.size(); }

WorkerExecutor Workers::executor(std::size_t worker) const { return workers_[worker]->context->get_executor(); }

// Whether the worker's thread kept running, without waiting for anything, through the last look
// interval. Looked at by placements, so a worker nobody places calls on is not looked at.
bool Workers::is_busy(Worker& worker)
{
    if (!worker.has_cpu_clock) {
        return false;
    }
    const std::int64_t now = steady_ns();
    std::int64_t last = worker.looked_at_ns.load(std::memory_order_relaxed);
    if (now - last < busy_look_interval_ns
        || !worker.looked_at_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        return worker.busy.load(std::memory_order_relaxed);
    }
    const std::int64_t cpu = cpu_ns(worker.cpu_clock);
    const std::int64_t ran = cpu - worker.cpu_at_look_ns.exchange(cpu, std::memory_order_relaxed);
    const bool busy = static_cast<double>(ran) >= busy_share * static_cast<double>(now - last);
    worker.busy.store(busy, std::memory_order_relaxed);
    return busy;
}

CallPlace Workers::place_call(std::size_t home)
{
    // At home unless home is busy, so that its Redis replies, deadline and answer need no other
    // thread woken. A busy home hands the call to the worker carrying the fewest calls, if that
    // carries fewer than home, so that one busy connection still spreads over the processors.
    Worker* chosen = workers_[home].get();
    if (workers_.size() > 1 && is_busy(*chosen)) {
        std::size_t lowest = chosen->calls.load(std::memory_order_relaxed);
        for (const auto& worker : workers_) {
            const std::size_t calls = worker->calls.load(std::memory_order_relaxed);
            if (calls < lowest) {
                lowest = calls;
                chosen = worker.get();
            }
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
