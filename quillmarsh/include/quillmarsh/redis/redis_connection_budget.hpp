#pragma once
// How many connections the process may hold open to Redis at once. The store is shared with the
// log-processing programs that write into it: a server opening connections without limit fills
// Redis's maxclients and locks the writers out. Every Redis connection takes a slot first and
// gives it back once Redis has seen it closed.

#include "quillmarsh/redis/redis_connection_slot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace quillmarsh::util {
class FairLine;
}

namespace quillmarsh::redis {

// The process-wide budget. Callers are served strictly in arrival order: one waiting for several
// slots holds back those behind it, so nobody is overtaken for good.
class RedisConnectionBudget final : public RedisSlotSource {
public:
    // Far above what one Redis serves usefully at a time (it runs commands one by one) and far
    // below its default maxclients of 10,000, which leaves room for the writers.
    static constexpr std::size_t default_limit = 256;

    explicit RedisConnectionBudget(std::size_t limit = default_limit);  // std::invalid_argument for 0
    ~RedisConnectionBudget() override;
    RedisConnectionBudget(const RedisConnectionBudget&) = delete;
    RedisConnectionBudget& operator=(const RedisConnectionBudget&) = delete;

    boost::asio::awaitable<RedisConnectionSlot> take() override;

    // Waits, in the same line, until `count` slots are free together and holds them for one call:
    // the source returned hands them out without waiting on anybody else, so a call that needs
    // more than one connection at a time (a connection of its own and one-shots beside it) never
    // waits for the budget while holding a slot. It waits only for its own closed connections to
    // be seen closed by Redis. The slots return to the budget when the source and every connection
    // it served are gone. More than `count` connections open at once is a fault of the caller
    // (StoreError). std::invalid_argument when `count` exceeds the limit.
    boost::asio::awaitable<std::shared_ptr<RedisSlotSource>> reserve(std::size_t count);

    std::size_t limit() const;
    std::size_t in_use() const;   // slots taken or reserved
    std::size_t waiting() const;  // callers in the line

private:
    class Freed;
    std::shared_ptr<util::FairLine> slots_;  // waited for in arrival order
    std::shared_ptr<Freed> freed_;           // the owner of every slot taken one at a time
};

}  // namespace quillmarsh::redis
