#pragma once
// A Redis connection's place in a budget of Redis connections, and where a store client takes
// those places. The process's budget (redis_connection_budget.hpp) and a call's reservation of
// several places are both such sources.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quillmarsh::redis {

// Held by one Redis connection from open to close; given back when destroyed. Move-only.
class RedisConnectionSlot {
public:
    // What giving back means depends on where the slot came from.
    class Owner {
    public:
        virtual void give_back() noexcept = 0;
        // The connection is closed on our side; Redis has yet to see it. The slot still counts.
        virtual void closing() noexcept {}

    protected:
        ~Owner() = default;
    };

    RedisConnectionSlot() = default;
    explicit RedisConnectionSlot(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
    RedisConnectionSlot(RedisConnectionSlot&& other) noexcept = default;
    RedisConnectionSlot& operator=(RedisConnectionSlot&& other) noexcept;
    ~RedisConnectionSlot();

    // Told once its connection is closed on our side, before the slot is given back.
    void mark_closing() noexcept;

private:
    std::shared_ptr<Owner> owner_;
};

// Where the connections of a StoreClient take their slots.
class RedisSlotSource {
public:
    virtual ~RedisSlotSource() = default;
    // A slot for one more connection. May wait; cancelling the awaiting coroutine ends the wait
    // with boost::asio::error::operation_aborted.
    virtual boost::asio::awaitable<RedisConnectionSlot> take() = 0;
};

}  // namespace quillmarsh::redis
