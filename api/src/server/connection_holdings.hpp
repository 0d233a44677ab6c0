#pragma once
// What the client connections hold, charged to the process's one memory account: request buffers
// (their capacity) and answer bytes waiting for their peer. Each connection reports what it holds;
// while the account is spent for new calls (spent(): a sixteenth of the budget left) no connection
// grants request window and no call starts but the one of the reserve (rpc::ProcessBudget), and
// look() takes room back from the connections that hold the most and have taken nothing for
// longest (choose_reclaimed), so that one peer cannot starve the others. A look is asked for (not
// polled) when the account becomes spent and, while it is, at the moment a holding's stall reaches
// its mark. Connections held back are resumed when the account falls below that mark; the reserve
// is a util::FairLine of its own: it goes back to the connection that asked for it longest ago,
// those whose peers have taken all their answers first, not to whoever asks next, so a connection
// that keeps asking cannot keep it from the others. Connections that read their answers and
// finish their requests hold little and make progress, so they are never the ones reclaimed.

#include "rpc/process_budget.hpp"

#include "quillmarsh/util/fair_line.hpp"
#include "quillmarsh/util/memory_account.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmarsh::api::server {

// What a connection lets the holdings do to it; called on the connection's executor.
class BudgetHolder {
public:
    // Disconnect: the connection holds too much for too long while the account is spent.
    virtual void reclaim() = 0;
    // The account has room again: grant what was held back.
    virtual void resume() = 0;
    // The reserve asked for while the account was spent is this connection's now.
    virtual void reserve_granted() = 0;

protected:
    ~BudgetHolder() = default;
};

// What one connection holds: request bytes buffered, answer bytes waiting for the peer.
struct Holding {
    std::size_t request_bytes = 0;
    std::size_t answer_bytes = 0;
    std::size_t total() const { return request_bytes + answer_bytes; }
};

class ConnectionHoldings final : public std::enable_shared_from_this<ConnectionHoldings> {
public:
    using Clock = std::chrono::steady_clock;

    // One connection's share: what it reported last, charged to the account, and its place in the
    // reserve's line. Gives its bytes and its reserve back when destroyed.
    class Share final : public rpc::ProcessBudget {
    public:
        Share(std::shared_ptr<ConnectionHoldings> holdings, boost::asio::any_io_executor executor,
              std::weak_ptr<BudgetHolder> holder);
        ~Share() override;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // What the connection holds now; `progressed`: it took something (a request came to an
        // end, the peer took answer bytes) since its last report, or holds nothing.
        // `waiting`: it holds something back until the account has room. On the connection's
        // executor.
        void report(Holding held, bool progressed, bool waiting, Clock::time_point now);

        bool spent() const override { return holdings_->spent(); }
        // Asking again while in line keeps its turn.
        bool take_reserve() override;
        void return_reserve() override { reserve_place_.give_back(); }

    private:
        friend class ConnectionHoldings;
        Clock::time_point last_progress() const
        {
            return Clock::time_point(Clock::duration(last_progress_.load(std::memory_order_relaxed)));
        }

        std::shared_ptr<ConnectionHoldings> holdings_;
        boost::asio::any_io_executor executor_;
        std::weak_ptr<BudgetHolder> holder_;
        std::atomic<std::size_t> held_{0};
        std::atomic<std::size_t> request_bytes_{0};
        std::atomic<std::size_t> answer_bytes_{0};
        std::atomic<Clock::rep> last_progress_;
        std::atomic<bool> waiting_{false};
        std::atomic<bool> reclaimed_{false};
        bool answers_unread_ = false;  // as the reserve's line knows it; the connection's executor only
        util::FairLine::Place reserve_place_;
    };

    // `reserve`: calls that may still start, one after another, while the account is spent.
    explicit ConnectionHoldings(std::shared_ptr<util::MemoryAccount> account, std::size_t reserve = 1);

    // For new calls: less than limits::budget_kept_for_running_calls_divisor of the budget left.
    bool spent() const { return account_->charged() >= admission_mark(); }
    // What charged must fall below for new calls to start again.
    std::size_t admission_mark() const;

    const util::MemoryAccount& account() const { return *account_; }
    // What the connections hold, all together, and its two parts.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t request_bytes() const { return request_bytes_.load(std::memory_order_relaxed); }
    std::size_t answer_bytes() const { return answer_bytes_.load(std::memory_order_relaxed); }
    // Times the reserve went to a connection (taken, or handed on in turn) since the start.
    std::size_t reserve_starts() const { return reserve_starts_.load(std::memory_order_relaxed); }

    // A connection's share, for its life. `holder` is told to reclaim or resume on `executor`.
    // The holdings must be owned by a shared_ptr.
    std::shared_ptr<Share> join(boost::asio::any_io_executor executor, std::weak_ptr<BudgetHolder> holder);

    // Connections reclaimed since the start.
    std::size_t reclaimed() const { return reclaimed_.load(std::memory_order_relaxed); }

    // Once: while the account is spent, reclaims from the stalest, largest holders that have taken
    // nothing for a while, until the account is below its low-water mark, and asks for the next
    // look; otherwise tells the connections that held something back to resume.
    void look(Clock::time_point now);

    // Run with the moment a look is due, each time that moment comes earlier than the one asked for
    // last (the look itself forgets it): the owner calls look() then. Any thread; must only post.
    // Set once, before any connection joins.
    void on_look_due(std::function<void(Clock::time_point)> arm) { on_look_due_ = std::move(arm); }
    // A look is due at `at` (the account became spent, a holding's stall reaches its mark).
    void ask_look(Clock::time_point at);

    // Tells the connections that held something back to resume (each once for each time it
    // reported waiting). Any thread: the account calls it when it falls below its budget.
    void resume_waiting();

private:
    void reclaim(Clock::time_point now);
    std::vector<std::shared_ptr<Share>> shares();

    std::shared_ptr<util::MemoryAccount> account_;
    std::atomic<std::size_t> reserve_starts_{0};
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> request_bytes_{0};
    std::atomic<std::size_t> answer_bytes_{0};
    std::atomic<std::size_t> reclaimed_{0};
    std::atomic<bool> someone_waiting_{false};
    std::atomic<Clock::rep> look_due_;  // the earliest look asked for since the last one
    std::function<void(Clock::time_point)> on_look_due_;
    util::FairLine reserve_;  // calls started while the account is spent
    std::mutex mutex_;        // guards the two below
    std::vector<std::weak_ptr<Share>> members_;
    std::size_t members_after_prune_ = 16;
};

}  // namespace quillmarsh::api::server
