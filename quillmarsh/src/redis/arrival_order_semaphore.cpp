#include "arrival_order_semaphore.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmarsh::redis {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A waiting caller's completion handler, type-erased, with the work that keeps its context running.
class Wakeup {
public:
    virtual ~Wakeup() = default;
    virtual void post(error_code outcome) = 0;
};

template <typename Handler>
class WakeupOf final : public Wakeup {
public:
    explicit WakeupOf(Handler handler)
        : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler))
    {}

    // Completes on the caller's executor, never inside the thread that gives the units back.
    void post(error_code outcome) override
    {
        asio::any_io_executor work = std::move(work_);
        asio::post(work, [handler = std::move(handler_), outcome]() mutable { std::move(handler)(outcome); });
    }

private:
    asio::any_io_executor work_;
    Handler handler_;
};

// One caller in the line: what it asks for and how to wake it.
struct Waiter {
    std::size_t units = 0;
    std::unique_ptr<Wakeup> wakeup;
    bool queued = false;
};

// A woken waiter, completed once the line's lock is let go.
struct Ready {
    std::shared_ptr<Waiter> waiter;
    error_code outcome;
};

void complete(std::vector<Ready>& ready)
{
    for (auto& woken : ready) {
        woken.waiter->wakeup->post(woken.outcome);
    }
}

}  // namespace

struct ArrivalOrderSemaphore::Line {
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::size_t free;
    std::list<std::shared_ptr<Waiter>> queue;

    explicit Line(std::size_t units) : capacity(units), free(units) {}

    // Taken at once only when nobody waits: arrival order holds for every caller.
    bool try_take(std::size_t units)
    {
        const std::lock_guard lock(mutex);
        if (!queue.empty() || free < units) {
            return false;
        }
        free -= units;
        return true;
    }

    void give_back(std::size_t units) noexcept
    {
        std::vector<Ready> ready;
        {
            const std::lock_guard lock(mutex);
            free += units;
            wake_head(ready);
        }
        complete(ready);
    }

    // Serves the line from its head while the head's need fits; mutex held.
    void wake_head(std::vector<Ready>& ready)
    {
        while (!queue.empty() && queue.front()->units <= free) {
            std::shared_ptr<Waiter> waiter = std::move(queue.front());
            queue.pop_front();
            waiter->queued = false;
            free -= waiter->units;
            ready.push_back({std::move(waiter), error_code{}});
        }
    }

    // The caller was cancelled: it leaves the line unless it was served already (then the units it
    // got go back when its coroutine unwinds).
    void withdraw(const std::shared_ptr<Waiter>& waiter) noexcept
    {
        std::vector<Ready> ready;
        {
            const std::lock_guard lock(mutex);
            if (!waiter->queued) {
                return;
            }
            queue.remove(waiter);
            waiter->queued = false;
            ready.push_back({waiter, asio::error::operation_aborted});
            wake_head(ready);  // it may have held back the callers behind it
        }
        complete(ready);
    }

    template <typename Handler>
    static void enqueue(const std::shared_ptr<ArrivalOrderSemaphore>& self, std::size_t units, Handler handler)
    {
        auto waiter = std::make_shared<Waiter>();
        waiter->units = units;
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter->wakeup = std::make_unique<WakeupOf<Handler>>(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([weak_self = std::weak_ptr<ArrivalOrderSemaphore>(self),
                         weak_waiter = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                const auto semaphore = weak_self.lock();
                const auto waiting = weak_waiter.lock();
                if (semaphore && waiting) {
                    semaphore->line_->withdraw(waiting);
                }
            });
        }
        Line& line = *self->line_;
        std::vector<Ready> ready;
        {
            const std::lock_guard lock(line.mutex);
            waiter->queued = true;
            line.queue.push_back(waiter);
            line.wake_head(ready);  // units may have come back since try_take
        }
        complete(ready);
    }

    // Not a coroutine: GCC 12 destroys a coroutine's locals twice after an early co_return.
    static auto wait_in_line(std::shared_ptr<ArrivalOrderSemaphore> self, std::size_t units)
    {
        return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
            [self = std::move(self), units](auto handler) { enqueue(self, units, std::move(handler)); },
            asio::use_awaitable);
    }
};

std::shared_ptr<ArrivalOrderSemaphore> ArrivalOrderSemaphore::make(std::size_t units)
{
    return std::shared_ptr<ArrivalOrderSemaphore>(new ArrivalOrderSemaphore(units));
}

ArrivalOrderSemaphore::ArrivalOrderSemaphore(std::size_t units) : line_(std::make_unique<Line>(units)) {}

ArrivalOrderSemaphore::~ArrivalOrderSemaphore() = default;

asio::awaitable<void> ArrivalOrderSemaphore::acquire(std::size_t units)
{
    if (!line_->try_take(units)) {
        co_await Line::wait_in_line(shared_from_this(), units);
    }
}

void ArrivalOrderSemaphore::release(std::size_t units) noexcept { line_->give_back(units); }

std::size_t ArrivalOrderSemaphore::capacity() const { return line_->capacity; }

std::size_t ArrivalOrderSemaphore::taken() const
{
    const std::lock_guard lock(line_->mutex);
    return line_->capacity - line_->free;
}

std::size_t ArrivalOrderSemaphore::waiting() const
{
    const std::lock_guard lock(line_->mutex);
    return line_->queue.size();
}

}  // namespace quillmarsh::redis
