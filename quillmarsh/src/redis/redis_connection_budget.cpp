#include "quillmarsh/redis/redis_connection_budget.hpp"

#include "call_reservation.hpp"

#include "quillmarsh/util/fair_line_wait.hpp"

#include <stdexcept>
#include <utility>

namespace quillmarsh::redis {

// A slot taken on its own goes straight back to the budget.
class RedisConnectionBudget::Freed final : public RedisConnectionSlot::Owner {
public:
    explicit Freed(std::shared_ptr<util::FairLine> slots) : slots_(std::move(slots)) {}
    void give_back() noexcept override { slots_->release(1); }

private:
    std::shared_ptr<util::FairLine> slots_;
};

namespace {

std::shared_ptr<util::FairLine> budget_of(std::size_t limit)
{
    if (limit == 0) {
        throw std::invalid_argument("a Redis connection budget needs at least one connection");
    }
    return std::make_shared<util::FairLine>(limit);
}

}  // namespace

// One Freed keeps no state per slot and so serves each take(). It is built from slots_, which must
// therefore be declared before freed_.
RedisConnectionBudget::RedisConnectionBudget(std::size_t limit)
    : slots_(budget_of(limit)), freed_(std::make_shared<Freed>(slots_))
{}

RedisConnectionBudget::~RedisConnectionBudget() = default;

boost::asio::awaitable<RedisConnectionSlot> RedisConnectionBudget::take()
{
    co_await util::wait_for_units(*slots_, 1);
    co_return RedisConnectionSlot(freed_);
}

boost::asio::awaitable<std::shared_ptr<RedisSlotSource>> RedisConnectionBudget::reserve(std::size_t count)
{
    if (count > slots_->capacity()) {
        throw std::invalid_argument("a call cannot hold more Redis connections than the whole budget");
    }
    co_await util::wait_for_units(*slots_, count);
    co_return std::make_shared<CallReservation>(slots_, count);
}

std::size_t RedisConnectionBudget::limit() const { return slots_->capacity(); }

std::size_t RedisConnectionBudget::in_use() const { return slots_->taken(); }

std::size_t RedisConnectionBudget::waiting() const { return slots_->waiting(); }

}  // namespace quillmarsh::redis
