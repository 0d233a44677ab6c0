/*
 * Keeps process-wide totals of held bytes as the sum of what each connection last reported, and
 * acts on them when look() is called. Reports move a share and the totals by the same difference
 * without taking the mutex, which guards just the member list. look() then either picks stalled
 * holders to disconnect or wakes those that wait for room, posting the call to the connection's
 * own executor. The member list and the posted handlers hold weak pointers, so the budget keeps no
 * connection alive.
 */
#include "server/held_bytes.hpp"

#include "server/limits.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace quillmarsh::api::server {

HeldBytes::Share::Share(std::shared_ptr<HeldBytes> budget, boost::asio::any_io_executor executor,
                        std::weak_ptr<BudgetHolder> holder)
    : budget_(std::move(budget)), executor_(std::move(executor)), holder_(std::move(holder)),
      last_progress_(Clock::now().time_since_epoch().count())
{}

namespace {

// Moves `total` by what `share` changes from its last value to `now`: nothing when it stays.
void carry(std::atomic<std::size_t>& share, std::atomic<std::size_t>& total, std::size_t now)
{
    // The exchange yields the old value and stores the new one in a single step, so the total
    // moves by exactly the difference: a share going from 300 to 120 takes 180 off it.
    const std::size_t before = share.exchange(now, std::memory_order_relaxed);
    if (now > before) {
        total.fetch_add(now - before, std::memory_order_relaxed);
    } else if (now < before) {
        total.fetch_sub(before - now, std::memory_order_relaxed);
    }
}

}  // namespace

HeldBytes::Share::~Share()
{
    // Takes off what was last reported, so the totals drop without a final report of zero.
    budget_->held_.fetch_sub(held_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    budget_->request_bytes_.fetch_sub(request_bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    budget_->answer_bytes_.fetch_sub(answer_bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void HeldBytes::Share::report(Holding held, bool progressed, bool waiting, Clock::time_point now)
{
    carry(held_, budget_->held_, held.total());
    carry(request_bytes_, budget_->request_bytes_, held.request_bytes);
    carry(answer_bytes_, budget_->answer_bytes_, held.answer_bytes);
    // Holding nothing counts as progress, so the stall time of a connection that was empty starts
    // at its last empty report.
    if (progressed || held.total() == 0) {
        last_progress_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    waiting_.store(waiting, std::memory_order_relaxed);
    if (waiting) {
        budget_->someone_waiting_.store(true, std::memory_order_relaxed);
    }
}

HeldBytes::HeldBytes(std::size_t limit) : limit_(limit) {}

std::shared_ptr<HeldBytes::Share> HeldBytes::join(boost::asio::any_io_executor executor,
                                                  std::weak_ptr<BudgetHolder> holder)
{
    // The constructor is private to Share and its friend, which rules out std::make_shared here.
    std::shared_ptr<Share> share(new Share(shared_from_this(), std::move(executor), std::move(holder)));
    std::lock_guard lock(mutex_);
    // Shares of closed connections are dropped once the list has doubled: it stays within twice
    // the open connections, at a constant cost per connection.
    if (members_.size() >= 2 * members_after_prune_) {
        std::erase_if(members_, [](const std::weak_ptr<Share>& member) { return member.expired(); });
        // The floor of 16 spares short lists from frequent pruning: with 5 left the next prune
        // comes at 32 entries, with 20 left at 40.
        members_after_prune_ = std::max<std::size_t>(members_.size(), 16);
    }
    members_.push_back(share);
    return share;
}

// Turns the live members into owning pointers under the lock, so callers can walk them after it is
// released.
std::vector<std::shared_ptr<HeldBytes::Share>> HeldBytes::shares()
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

void HeldBytes::look(Clock::time_point now)
{
    if (spent()) {
        reclaim(now);
    } else {
        resume_waiting();
    }
}

// The connections to let go, stalest first and, among those stalled as long, the largest first:
// only those that hold something worth taking back and have taken nothing for a while, so a busy
// connection that reads its answers is never among them.
void HeldBytes::reclaim(Clock::time_point now)
{
    struct Candidate {
        std::shared_ptr<Share> share;
        std::size_t held;
        Clock::rep last_progress;
    };
    std::vector<Candidate> candidates;
    const Clock::rep stalled_before = (now - limits::stall_before_reclaim).time_since_epoch().count();
    for (auto& share : shares()) {
        const std::size_t held = share->held_.load(std::memory_order_relaxed);
        const Clock::rep last_progress = share->last_progress_.load(std::memory_order_relaxed);
        // The reclaimed mark is never cleared, so a connection still closing at a later look is
        // not picked or counted twice.
        if (held >= limits::smallest_reclaimed_holding && last_progress <= stalled_before
            && !share->reclaimed_.load(std::memory_order_relaxed)) {
            candidates.push_back({std::move(share), held, last_progress});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.last_progress != b.last_progress ? a.last_progress < b.last_progress : a.held > b.held;
    });
    // Stopping at three quarters rather than at the limit leaves room before the budget is spent
    // again. With a limit of 400, 420 held and candidates of 80 and 60, the first leaves 340, the
    // second 280, which is under 300, and the rest are spared.
    const std::size_t low_water = limit_ / 4 * 3;
    std::size_t remaining = held();
    for (auto& candidate : candidates) {
        if (remaining <= low_water) {
            break;
        }
        candidate.share->reclaimed_.store(true, std::memory_order_relaxed);
        reclaimed_.fetch_add(1, std::memory_order_relaxed);
        // An estimate: the real total falls later, once the connection reports less or its share
        // is destroyed.
        remaining -= std::min(remaining, candidate.held);
        boost::asio::post(candidate.share->executor_, [holder = candidate.share->holder_] {
            if (const auto connection = holder.lock()) {
                connection->reclaim();
            }
        });
    }
}

void HeldBytes::resume_waiting()
{
    // Cleared before the walk, so a connection that starts waiting during it sets the flag again
    // for the next look.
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
