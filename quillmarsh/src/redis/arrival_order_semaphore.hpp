#pragma once
// An asynchronous counting semaphore whose waiters are served strictly in arrival order: one that
// waits for several units holds back those behind it, so nobody is overtaken for good. A waiter
// whose coroutine is cancelled leaves the line with boost::asio::error::operation_aborted. Units
// may come back on any thread; a waiter always resumes on its own executor.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace quillmarsh::redis {

class ArrivalOrderSemaphore final : public std::enable_shared_from_this<ArrivalOrderSemaphore> {
public:
    // Shared: a waiter's cancellation and whoever gives units back may outlive the maker.
    static std::shared_ptr<ArrivalOrderSemaphore> make(std::size_t units);
    ~ArrivalOrderSemaphore();
    ArrivalOrderSemaphore(const ArrivalOrderSemaphore&) = delete;
    ArrivalOrderSemaphore& operator=(const ArrivalOrderSemaphore&) = delete;

    // Takes `units` at once when they are free and nobody waits; otherwise waits in line.
    boost::asio::awaitable<void> acquire(std::size_t units);
    void release(std::size_t units) noexcept;

    std::size_t capacity() const;
    std::size_t taken() const;
    std::size_t waiting() const;  // callers in the line

private:
    struct Line;
    explicit ArrivalOrderSemaphore(std::size_t units);
    std::unique_ptr<Line> line_;
};

}  // namespace quillmarsh::redis
