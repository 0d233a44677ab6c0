#pragma once
// Where one call runs: a worker's executor, counted in that worker's load while the call lives.
// The server decides the place of each new call; the call only runs there.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <functional>

namespace quillmarsh::api::rpc {

using WorkerExecutor = boost::asio::io_context::executor_type;

class CallPlace {
public:
    explicit CallPlace(WorkerExecutor executor, std::atomic<std::size_t>* load = nullptr) noexcept;
    CallPlace(CallPlace&& other) noexcept;
    CallPlace& operator=(CallPlace&&) = delete;
    CallPlace(const CallPlace&) = delete;
    CallPlace& operator=(const CallPlace&) = delete;
    ~CallPlace();

    const WorkerExecutor& executor() const { return executor_; }

private:
    WorkerExecutor executor_;
    std::atomic<std::size_t>* load_;
};

// Chooses the place of each new call of one connection.
using CallPlacement = std::function<CallPlace()>;

}  // namespace quillmarsh::api::rpc
