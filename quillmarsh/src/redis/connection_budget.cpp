#include "quillmarsh/redis/connection_budget.hpp"

#include "quillmarsh/redis/store_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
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

    // Completes on the caller's executor, never inside the thread that frees the slots.
    void post(error_code outcome) override
    {
        asio::any_io_executor work = std::move(work_);
        asio::post(work, [handler = std::move(handler_), outcome]() mutable { std::move(handler)(outcome); });
    }

private:
    asio::any_io_executor work_;
    Handler handler_;
};

// One caller in the queue: what it asks for and how to wake it.
struct Waiter {
    std::size_t units = 0;
    std::unique_ptr<Wakeup> wakeup;
    bool queued = false;
};

// A woken waiter, completed once the queue's lock is let go.
struct Ready {
    std::shared_ptr<Waiter> waiter;
    error_code outcome;
};

void complete(Ready ready) { ready.waiter->wakeup->post(ready.outcome); }

}  // namespace

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept
{
    if (this != &other) {
        if (owner_) {
            owner_->give_back();
        }
        owner_ = std::move(other.owner_);
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot()
{
    if (owner_) {
        owner_->give_back();
    }
}

void ConnectionSlot::mark_closing() noexcept
{
    if (owner_) {
        owner_->closing();
    }
}

struct ConnectionBudget::State final : ConnectionSlot::Owner, std::enable_shared_from_this<State> {
    const std::size_t limit;
    mutable std::mutex mutex;
    std::size_t free;
    std::list<std::shared_ptr<Waiter>> queue;

    explicit State(std::size_t l) : limit(l), free(l) {}

    void give_back() noexcept override { release(1); }

    // Taken at once only when nobody waits: arrival order holds for every caller.
    bool try_acquire(std::size_t units)
    {
        const std::lock_guard lock(mutex);
        if (!queue.empty() || free < units) {
            return false;
        }
        free -= units;
        return true;
    }

    void release(std::size_t units) noexcept
    {
        std::vector<Ready> ready;
        {
            const std::lock_guard lock(mutex);
            free += units;
            wake_head(ready);
        }
        for (auto& woken : ready) {
            complete(std::move(woken));
        }
    }

    // Serves the queue from its head while the head's need fits; mutex held.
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

    // The caller was cancelled: it leaves the queue unless it was served already (then the slots
    // it got go back when its coroutine unwinds).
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
        for (auto& woken : ready) {
            complete(std::move(woken));
        }
    }

    template <typename Handler>
    void enqueue(std::size_t units, Handler handler)
    {
        auto waiter = std::make_shared<Waiter>();
        waiter->units = units;
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter->wakeup = std::make_unique<WakeupOf<Handler>>(std::move(handler));
        if (slot.is_connected()) {
            slot.assign(
                [weak_state = weak_from_this(), weak_waiter = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                    const auto state = weak_state.lock();
                    const auto waiter = weak_waiter.lock();
                    if (state && waiter) {
                        state->withdraw(waiter);
                    }
                });
        }
        std::vector<Ready> ready;
        {
            const std::lock_guard lock(mutex);
            waiter->queued = true;
            queue.push_back(waiter);
            wake_head(ready);  // slots may have come back since try_acquire
        }
        for (auto& woken : ready) {
            complete(std::move(woken));
        }
    }

    // Not a coroutine: GCC 12 destroys a coroutine's locals twice after an early co_return.
    auto wait_in_line(std::size_t units)
    {
        return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
            [self = shared_from_this(), units](auto handler) { self->enqueue(units, std::move(handler)); },
            asio::use_awaitable);
    }

    asio::awaitable<void> acquire(std::size_t units)
    {
        if (!try_acquire(units)) {
            co_await wait_in_line(units);
        }
    }
};

namespace {

// Slots held for one call, lent to its connections. Open connections never exceed the
// reservation; a connection closed on our side keeps its slot until Redis has seen it closed, and
// the next one waits for that (never for the budget).
class ReservedSlots final : public SlotSource, public std::enable_shared_from_this<ReservedSlots> {
public:
    ReservedSlots(std::shared_ptr<ConnectionSlot::Owner> budget, std::size_t count)
        : budget_(std::move(budget)), count_(count), lender_(count)
    {}

    ~ReservedSlots() override
    {
        for (std::size_t i = 0; i < count_; ++i) {
            budget_->give_back();
        }
    }

    asio::awaitable<ConnectionSlot> take() override
    {
        if (open_.fetch_add(1) >= count_) {
            open_.fetch_sub(1);
            throw StoreError("a call opened more Redis connections at once than it reserved");
        }
        ConnectionSlot held;
        try {
            held = co_await lender_.take();
        } catch (...) {
            open_.fetch_sub(1);
            throw;
        }
        co_return ConnectionSlot(std::make_shared<Lent>(shared_from_this(), std::move(held)));
    }

private:
    // One lent slot: open until marked closing, given back to the lender when destroyed.
    class Lent final : public ConnectionSlot::Owner {
    public:
        Lent(std::shared_ptr<ReservedSlots> from, ConnectionSlot slot) : from_(std::move(from)), slot_(std::move(slot))
        {}

        void closing() noexcept override
        {
            if (!closing_) {
                closing_ = true;
                from_->open_.fetch_sub(1);
            }
        }

        void give_back() noexcept override
        {
            closing();
            slot_ = ConnectionSlot();
        }

    private:
        std::shared_ptr<ReservedSlots> from_;
        ConnectionSlot slot_;
        bool closing_ = false;
    };

    std::shared_ptr<ConnectionSlot::Owner> budget_;
    const std::size_t count_;
    std::atomic<std::size_t> open_{0};
    ConnectionBudget lender_;
};

}  // namespace

ConnectionBudget::ConnectionBudget(std::size_t limit)
{
    if (limit == 0) {
        throw std::invalid_argument("a Redis connection budget needs at least one connection");
    }
    state_ = std::make_shared<State>(limit);
}

ConnectionBudget::~ConnectionBudget() = default;

asio::awaitable<ConnectionSlot> ConnectionBudget::take()
{
    co_await state_->acquire(1);
    co_return ConnectionSlot(state_);
}

asio::awaitable<std::shared_ptr<SlotSource>> ConnectionBudget::reserve(std::size_t count)
{
    if (count > state_->limit) {
        throw std::invalid_argument("a call cannot hold more Redis connections than the whole budget");
    }
    co_await state_->acquire(count);
    co_return std::make_shared<ReservedSlots>(state_, count);
}

std::size_t ConnectionBudget::limit() const { return state_->limit; }

std::size_t ConnectionBudget::in_use() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->limit - state_->free;
}

std::size_t ConnectionBudget::waiting() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

}  // namespace quillmarsh::redis
