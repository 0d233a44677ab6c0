#include "server/connection_holdings.hpp"

#include "server/limits.hpp"
#include "server/reclaim_choice.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace quillmarsh::api::server {

// A grant of the reserve is posted; should the connection be gone by then, its place has given
// the reserve back, this one with it.
ConnectionHoldings::Share::Share(std::shared_ptr<ConnectionHoldings> holdings, boost::asio::any_io_executor executor,
                                 std::weak_ptr<BudgetHolder> holder)
    : holdings_(std::move(holdings)), executor_(std::move(executor)), holder_(std::move(holder)),
      last_progress_(Clock::now().time_since_epoch().count()),
      reserve_place_(holdings_->reserve_, 1,
                     [holdings = std::weak_ptr<ConnectionHoldings>(holdings_), executor = executor_, holder = holder_] {
                         if (const auto counted = holdings.lock()) {
                             counted->reserve_starts_.fetch_add(1, std::memory_order_relaxed);
                         }
                         boost::asio::post(executor, [holder] {
                             if (const auto connection = holder.lock()) {
                                 connection->reserve_granted();
                             }
                         });
                     })
{}

namespace {

// Moves `total` by what `share` changes from its last value to `now`; returns the change.
std::ptrdiff_t carry(std::atomic<std::size_t>& share, std::atomic<std::size_t>& total, std::size_t now)
{
    const std::size_t before = share.exchange(now, std::memory_order_relaxed);
    if (now > before) {
        total.fetch_add(now - before, std::memory_order_relaxed);
    } else if (now < before) {
        total.fetch_sub(before - now, std::memory_order_relaxed);
    }
    return static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(before);
}

}  // namespace

ConnectionHoldings::Share::~Share()
{
    const std::size_t held = held_.load(std::memory_order_relaxed);
    holdings_->held_.fetch_sub(held, std::memory_order_relaxed);
    holdings_->request_bytes_.fetch_sub(request_bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    holdings_->answer_bytes_.fetch_sub(answer_bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    holdings_->account_->release(held);
}

void ConnectionHoldings::Share::report(Holding held, bool progressed, bool waiting, Clock::time_point now)
{
    if (progressed || held.total() == 0) {
        last_progress_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // A connection whose peer has taken all its answers is served the reserve first: it is an
    // ordinary client's, while one whose answers pile up unread would only add another to them.
    if ((held.answer_bytes > 0) != answers_unread_) {
        answers_unread_ = held.answer_bytes > 0;
        reserve_place_.set_behind(answers_unread_);
    }
    waiting_.store(waiting, std::memory_order_relaxed);
    if (waiting) {
        holdings_->someone_waiting_.store(true, std::memory_order_relaxed);
    }
    carry(request_bytes_, holdings_->request_bytes_, held.request_bytes);
    carry(answer_bytes_, holdings_->answer_bytes_, held.answer_bytes);
    // Then the account: a release that gives it room resumes the waiting connections.
    const std::size_t before = held_.load(std::memory_order_relaxed);
    const std::ptrdiff_t change = carry(held_, holdings_->held_, held.total());
    if (change > 0) {
        holdings_->account_->charge(static_cast<std::size_t>(change));
    } else if (change < 0) {
        holdings_->account_->release(static_cast<std::size_t>(-change));
    }
    if (waiting) {
        // Room may have come back between the dispatcher's look and this report, its wake-up
        // finding nobody waiting yet: either it sees this connection, or this sees the room.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!holdings_->spent()) {
            holdings_->resume_waiting();
        }
    }
    // While the account is spent, the look that may reclaim this connection is asked for at its
    // stall's mark: a holding worth reclaiming whose mark is ahead, or that just became worth it.
    if (holdings_->spent() && held.total() >= limits::smallest_reclaimed_holding
        && !reclaimed_.load(std::memory_order_relaxed)) {
        const Clock::time_point due = last_progress() + limits::stall_before_reclaim;
        if (due > now || before < limits::smallest_reclaimed_holding) {
            holdings_->ask_look(due);
        }
    }
}

ConnectionHoldings::ConnectionHoldings(std::shared_ptr<util::MemoryAccount> account, std::size_t reserve)
    : account_(std::move(account)), look_due_(Clock::time_point::max().time_since_epoch().count()), reserve_(reserve)
{}

bool ConnectionHoldings::Share::take_reserve()
{
    if (reserve_place_.turns_waited() > 0) {
        return false;
    }
    if (!reserve_place_.take_or_wait()) {
        return false;
    }
    holdings_->reserve_starts_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::shared_ptr<ConnectionHoldings::Share> ConnectionHoldings::join(boost::asio::any_io_executor executor,
                                                                    std::weak_ptr<BudgetHolder> holder)
{
    std::shared_ptr<Share> share(new Share(shared_from_this(), std::move(executor), std::move(holder)));
    std::lock_guard lock(mutex_);
    // Shares of closed connections are dropped once the list has doubled: it stays within twice
    // the open connections, at a constant cost per connection.
    if (members_.size() >= 2 * members_after_prune_) {
        std::erase_if(members_, [](const std::weak_ptr<Share>& member) { return member.expired(); });
        members_after_prune_ = std::max<std::size_t>(members_.size(), 16);
    }
    members_.push_back(share);
    return share;
}

std::vector<std::shared_ptr<ConnectionHoldings::Share>> ConnectionHoldings::shares()
{
    std::vector<std::shared_ptr<Share>> live;
    std::lock_guard lock(mutex_);
    live.reserve(members_.size());
    for (const auto& member : members_) {
        if (auto share = member.lock()) {
            live.push_back(std::move(share));
        }
    }
    return live;
}

std::size_t ConnectionHoldings::admission_mark() const
{
    return account_->budget() - account_->budget() / limits::budget_kept_for_running_calls_divisor;
}

void ConnectionHoldings::look(Clock::time_point now)
{
    look_due_.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed);
    if (spent()) {
        reclaim(now);
    } else {
        resume_waiting();
    }
}

void ConnectionHoldings::ask_look(Clock::time_point at)
{
    const Clock::rep due = at.time_since_epoch().count();
    Clock::rep asked = look_due_.load(std::memory_order_relaxed);
    while (due < asked) {
        if (look_due_.compare_exchange_weak(asked, due, std::memory_order_relaxed)) {
            if (on_look_due_) {
                on_look_due_(at);
            }
            return;
        }
    }
}

// The connections chosen are told to go; the next look is asked for at the earliest mark of a
// holding still stalling, and at the latest one stall from now, while the account stays spent
// (calls may keep it so without any connection reporting).
void ConnectionHoldings::reclaim(Clock::time_point now)
{
    const std::vector<std::shared_ptr<Share>> live = shares();
    std::vector<HolderView> views;
    views.reserve(live.size());
    for (const auto& share : live) {
        views.push_back({.held = share->held_.load(std::memory_order_relaxed),
                         .last_progress = share->last_progress(),
                         .reclaimed = share->reclaimed_.load(std::memory_order_relaxed)});
    }
    for (const std::size_t i : choose_reclaimed(views, account_->charged(), admission_mark(), now)) {
        Share& share = *live[i];
        views[i].reclaimed = true;
        share.reclaimed_.store(true, std::memory_order_relaxed);
        reclaimed_.fetch_add(1, std::memory_order_relaxed);
        boost::asio::post(share.executor_, [holder = share.holder_] {
            if (const auto connection = holder.lock()) {
                connection->reclaim();
            }
        });
    }
    Clock::time_point next = now + limits::stall_before_reclaim;
    for (const HolderView& view : views) {
        const Clock::time_point mark = view.last_progress + limits::stall_before_reclaim;
        if (!view.reclaimed && view.held >= limits::smallest_reclaimed_holding && mark > now) {
            next = std::min(next, mark);
        }
    }
    ask_look(next);
}

void ConnectionHoldings::resume_waiting()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the one in Share::report
    if (!someone_waiting_.exchange(false, std::memory_order_relaxed)) {
        return;
    }
    for (auto& share : shares()) {
        if (share->waiting_.exchange(false, std::memory_order_relaxed)) {
            boost::asio::post(share->executor_, [holder = share->holder_] {
                if (const auto connection = holder.lock()) {
                    connection->resume();
                }
            });
        }
    }
}

}  // namespace quillmarsh::api::server
