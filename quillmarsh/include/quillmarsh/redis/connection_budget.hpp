#pragma once
// How many connections the process may hold open to Redis at once. The store is shared with the
// log-processing programs that write into it: a server opening connections without limit fills
// Redis's maxclients and locks the writers out. Every connection takes a slot first and gives it
// back when it closes.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace quillmarsh::redis {

// One open connection's place in a budget, given back when the slot is destroyed. Move-only.
class ConnectionSlot {
public:
    class Owner {
    public:
        virtual void give_back() noexcept = 0;
        // The connection is closed on our side; Redis has yet to see it. The slot still counts.
        virtual void closing() noexcept {}

    protected:
        ~Owner() = default;
    };

    ConnectionSlot() = default;
    explicit ConnectionSlot(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ~ConnectionSlot();

    // Told once its connection is closed on our side, before the slot is given back.
    void mark_closing() noexcept;

private:
    std::shared_ptr<Owner> owner_;
};

// Where the connections of a StoreClient take their slots.
class SlotSource {
public:
    virtual ~SlotSource() = default;
    // A slot for one more connection. May wait; cancelling the awaiting coroutine ends the wait
    // with boost::asio::error::operation_aborted.
    virtual boost::asio::awaitable<ConnectionSlot> take() = 0;
};

// The process-wide budget. Waiters are served strictly in arrival order: one waiting for several
// slots holds back those behind it, so nobody is overtaken for good.
class ConnectionBudget final : public SlotSource {
public:
    // Far above what one Redis serves usefully at a time (it runs commands one by one) and far
    // below its default maxclients of 10,000, which leaves room for the writers.
    static constexpr std::size_t default_limit = 256;

    explicit ConnectionBudget(std::size_t limit = default_limit);  // std::invalid_argument for 0
    ~ConnectionBudget() override;
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    boost::asio::awaitable<ConnectionSlot> take() override;

    // Waits, in the same queue, until `count` slots are free together and holds them for one call:
    // the source returned hands them out without waiting on anybody else, so a call that needs
    // more than one connection at a time (a connection of its own and one-shots beside it) never
    // waits for the budget while holding a slot. It waits only for its own closed connections to
    // be seen closed by Redis. The slots return to the budget when the source and every connection
    // it served are gone. More than `count` connections open at once is a fault of the caller
    // (StoreError). std::invalid_argument when `count` exceeds the limit.
    boost::asio::awaitable<std::shared_ptr<SlotSource>> reserve(std::size_t count);

    std::size_t limit() const;
    std::size_t in_use() const;   // slots taken or reserved
    std::size_t waiting() const;  // callers in the queue

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::redis
