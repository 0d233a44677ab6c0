#include "call_reservation.hpp"

#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/util/fair_line_wait.hpp"

#include <utility>

namespace quillmarsh::redis {

// One lent slot: open until marked closing, back with the lender when given back.
class CallReservation::Lent final : public RedisConnectionSlot::Owner {
public:
    explicit Lent(std::shared_ptr<CallReservation> from) : from_(std::move(from)) {}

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
        from_->lender_->release(1);
    }

private:
    std::shared_ptr<CallReservation> from_;
    bool closing_ = false;
};

CallReservation::CallReservation(std::shared_ptr<util::FairLine> budget, std::size_t count)
    : budget_(std::move(budget)), count_(count), lender_(std::make_shared<util::FairLine>(count))
{}

CallReservation::~CallReservation() { budget_->release(count_); }

boost::asio::awaitable<RedisConnectionSlot> CallReservation::take()
{
    if (open_.fetch_add(1) >= count_) {
        open_.fetch_sub(1);
        throw StoreError("a call opened more Redis connections at once than it reserved");
    }
    std::shared_ptr<Lent> lent;
    try {
        lent = std::make_shared<Lent>(shared_from_this());
        co_await util::wait_for_units(*lender_, 1);
    } catch (...) {
        open_.fetch_sub(1);
        throw;
    }
    co_return RedisConnectionSlot(std::move(lent));
}

}  // namespace quillmarsh::redis
