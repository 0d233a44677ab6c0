#include "front/workers.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <optional>

namespace quillmarsh::api::front {

namespace asio = boost::asio;

namespace {

// The average's weight of one call: about the last 16 calls count.
constexpr std::uint64_t average_weight = 16;

}  // namespace

void WorkerLoad::call_ended(std::chrono::steady_clock::duration duration)
{
    const auto us = static_cast<std::uint64_t>(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(duration).count()));
    // Two ends at once may lose one sample: harmless for an average.
    const std::uint64_t old = recent_call_us.load(std::memory_order_relaxed);
    recent_call_us.store(old == 0 ? us : old - old / average_weight + us / average_weight,
                         std::memory_order_relaxed);
}

CallPlace::CallPlace(WorkerExecutor executor, WorkerLoad* load) noexcept
    : executor_(std::move(executor)), load_(load)
{
    if (load_) {
        load_->calls.fetch_add(1, std::memory_order_relaxed);
        placed_at_ = std::chrono::steady_clock::now();
    }
}

CallPlace::CallPlace(CallPlace&& other) noexcept
    : executor_(other.executor_), load_(other.load_), placed_at_(other.placed_at_)
{
    other.load_ = nullptr;
}

CallPlace::~CallPlace()
{
    if (load_) {
        load_->call_ended(std::chrono::steady_clock::now() - placed_at_);
        load_->calls.fetch_sub(1, std::memory_order_relaxed);
    }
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
    WorkerLoad load;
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

namespace {

struct LoadSeen {
    std::size_t calls;
    std::uint64_t recent_call_us;
};

LoadSeen seen(const WorkerLoad& load)
{
    return {load.calls.load(std::memory_order_relaxed), load.recent_call_us.load(std::memory_order_relaxed)};
}

// Recent calls took at most four fifths of the other's time.
bool markedly_quicker(const LoadSeen& one, const LoadSeen& than)
{
    return one.recent_call_us * 5 < than.recent_call_us * 4;
}

// Another worker takes the call when it carries less than half the home's calls (a lone busy
// connection spreads to about two to one), or when its calls lately took markedly less time and
// it carries at most twice as many: the home is losing its processor to other programs, and its
// calls would wait for it while the other's run. With even loads every call stays at home.
bool better_than_home(const LoadSeen& other, const LoadSeen& home)
{
    if (other.calls * 2 < home.calls) {
        return true;
    }
    return home.calls > 0 && other.calls <= home.calls * 2 && markedly_quicker(other, home);
}

}  // namespace

CallPlace Workers::place_call(std::size_t home)
{
    Worker* chosen = workers_[home].get();
    const LoadSeen at_home = seen(chosen->load);
    std::optional<LoadSeen> best;
    for (const auto& worker : workers_) {
        const LoadSeen other = seen(worker->load);
        if (worker.get() != workers_[home].get() && better_than_home(other, at_home)
            && (!best || other.calls < best->calls)) {
            best = other;
            chosen = worker.get();
        }
    }
    return CallPlace(chosen->context->get_executor(), &chosen->load);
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

}  // namespace quillmarsh::api::front
