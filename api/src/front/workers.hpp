#pragma once
// The server's threads, each running an io_context of its own. A connection lives on one worker
// and its calls run there too unless another worker is much less busy or markedly quicker: a
// call's Redis exchanges, its deadline and its answer then stay on one thread with no strand and
// no wake-up of another thread, while the calls of one busy connection still spread over the
// processors, and a worker that is losing its processor to other programs sheds new calls.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quillmarsh::api::front {

using WorkerExecutor = boost::asio::io_context::executor_type;

// What placement knows of a worker: the calls it carries now, and how long its calls took lately.
struct WorkerLoad {
    std::atomic<std::size_t> calls{0};
    std::atomic<std::uint64_t> recent_call_us{0};  // moving average of the durations; 0: none yet

    // Folds the duration of a call that ended into the average.
    void call_ended(std::chrono::steady_clock::duration duration);
};

// Where one call runs: a worker's executor, counted in that worker's load while the call lives.
class CallPlace {
public:
    explicit CallPlace(WorkerExecutor executor, WorkerLoad* load = nullptr) noexcept;
    CallPlace(CallPlace&& other) noexcept;
    CallPlace& operator=(CallPlace&&) = delete;
    CallPlace(const CallPlace&) = delete;
    CallPlace& operator=(const CallPlace&) = delete;
    ~CallPlace();

    const WorkerExecutor& executor() const { return executor_; }

private:
    WorkerExecutor executor_;
    WorkerLoad* load_;
    std::chrono::steady_clock::time_point placed_at_;
};

// Chooses the place of each new call of one connection.
using CallPlacement = std::function<CallPlace()>;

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

    // The worker for a call of a connection living on `home`: home, or one much less busy or
    // markedly quicker.
    CallPlace place_call(std::size_t home);

    // Stops and joins the threads, then drops everything still queued or open on any worker.
    // Not from a worker thread.
    void stop();

private:
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_home_{0};
    bool stopped_ = false;
};

}  // namespace quillmarsh::api::front
