#include "server/connection_holdings.hpp"

#include "server/limits.hpp"
#include "server/reclaim_choice.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace quillmarsh::api::server {

ConnectionHoldings::Share::Share(std::shared_ptr<ConnectionHoldings> holdings, boost::asio::any_io_executor executor,
                                 std::weak_ptr<BudgetHolder> holder)
    : holdings_(std::move(holdings)), executor_(std::move(executor)), holder_(std::move(holder)),
      last_progress_(Clock::now().time_since_epoch().count())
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
    std::lock_guard lock(holdings_->mutex_);
    if (in_reserve_line_) {
        std::erase(holdings_->reserve_line_, this);
    }
    // A grant posted to a connection that went before it arrived comes back here.
    for (; reserve_held_ > 0; --reserve_held_) {
        holdings_->hand_on_reserve();
    }
}

void ConnectionHoldings::Share::report(Holding held, bool progressed, bool waiting, Clock::time_point now)
{
    if (progressed || held.total() == 0) {
        last_progress_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    waiting_.store(waiting, std::memory_order_relaxed);
    if (waiting) {
        holdings_->someone_waiting_.store(true, std::memory_order_relaxed);
    }
    carry(request_bytes_, holdings_->request_bytes_, held.request_bytes);
    carry(answer_bytes_, holdings_->answer_bytes_, held.answer_bytes);
    // Last: a release that gives the account room resumes the waiting connections.
    const std::ptrdiff_t change = carry(held_, holdings_->held_, held.total());
    if (change > 0) {
        holdings_->account_->charge(static_cast<std::size_t>(change));
    } else if (change < 0) {
        holdings_->account_->release(static_cast<std::size_t>(-change));
    }
}

ConnectionHoldings::ConnectionHoldings(std::shared_ptr<util::MemoryAccount> account, std::size_t reserve)
    : account_(std::move(account)), reserve_free_(reserve)
{}

// A free reserve means nobody is in its line: whoever waits is granted it as soon as it is back.
bool ConnectionHoldings::Share::take_reserve()
{
    std::lock_guard lock(holdings_->mutex_);
    if (holdings_->reserve_free_ > 0) {
        --holdings_->reserve_free_;
        ++reserve_held_;
        holdings_->reserve_starts_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (!in_reserve_line_) {
        in_reserve_line_ = true;
        holdings_->reserve_line_.push_back(this);
    }
    return false;
}

void ConnectionHoldings::Share::return_reserve()
{
    std::lock_guard lock(holdings_->mutex_);
    if (reserve_held_ == 0) {
        return;
    }
    --reserve_held_;
    holdings_->hand_on_reserve();
}

void ConnectionHoldings::hand_on_reserve()
{
    if (reserve_line_.empty()) {
        ++reserve_free_;
        return;
    }
    // A connection whose peer has taken all its answers goes first: it is an ordinary client's,
    // while one whose answers pile up unread would only add another to them.
    auto chosen = std::find_if(reserve_line_.begin(), reserve_line_.end(), [](const Share* share) {
        return share->answer_bytes_.load(std::memory_order_relaxed) == 0;
    });
    if (chosen == reserve_line_.end()) {
        chosen = reserve_line_.begin();
    }
    Share& next = **chosen;
    reserve_line_.erase(chosen);
    next.in_reserve_line_ = false;
    ++next.reserve_held_;
    reserve_starts_.fetch_add(1, std::memory_order_relaxed);
    boost::asio::post(next.executor_, [holder = next.holder_] {
        if (const auto connection = holder.lock()) {
            connection->reserve_granted();
        }
    });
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
    if (spent()) {
        reclaim(now);
    } else {
        resume_waiting();
    }
}

void ConnectionHoldings::reclaim(Clock::time_point now)
{
    const std::vector<std::shared_ptr<Share>> live = shares();
    std::vector<HolderView> views;
    views.reserve(live.size());
    for (const auto& share : live) {
        views.push_back(
            {.held = share->held_.load(std::memory_order_relaxed),
             .last_progress = Clock::time_point(Clock::duration(share->last_progress_.load(std::memory_order_relaxed))),
             .reclaimed = share->reclaimed_.load(std::memory_order_relaxed)});
    }
    for (const std::size_t i : choose_reclaimed(views, account_->charged(), admission_mark(), now)) {
        Share& share = *live[i];
        share.reclaimed_.store(true, std::memory_order_relaxed);
        reclaimed_.fetch_add(1, std::memory_order_relaxed);
        boost::asio::post(share.executor_, [holder = share.holder_] {
            if (const auto connection = holder.lock()) {
                connection->reclaim();
            }
        });
    }
}

void ConnectionHoldings::resume_waiting()
{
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
