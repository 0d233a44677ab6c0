#pragma once
// The Redis connection slots one call holds together, taken from the process's budget at once and
// lent to the call's connections. Open connections never exceed the reservation; a connection
// closed on our side keeps its slot until Redis has seen it closed (closing_hand_back.hpp), and
// the call's next connection waits for that, never for the budget.

#include "quillmarsh/redis/redis_connection_slot.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace quillmarsh::util {
class FairLine;
}

namespace quillmarsh::redis {

class CallReservation final : public RedisSlotSource, public std::enable_shared_from_this<CallReservation> {
public:
    // `count` slots already taken from `budget`; they go back to it with the reservation and the
    // last connection it served.
    CallReservation(std::shared_ptr<util::FairLine> budget, std::size_t count);
    ~CallReservation() override;
    CallReservation(const CallReservation&) = delete;
    CallReservation& operator=(const CallReservation&) = delete;

    // StoreError when the call already has every reserved connection open: a fault of the caller,
    // which would otherwise wait for itself.
    boost::asio::awaitable<RedisConnectionSlot> take() override;

private:
    class Lent;

    std::shared_ptr<util::FairLine> budget_;
    const std::size_t count_;
    std::atomic<std::size_t> open_{0};        // lent and not yet closing
    std::shared_ptr<util::FairLine> lender_;  // lent, closing included
};

}  // namespace quillmarsh::redis
