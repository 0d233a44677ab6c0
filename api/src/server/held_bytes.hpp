#pragma once
// One budget of held bytes for all client connections together: request bytes buffered and answer
// bytes waiting for their peer. Each connection reports what it holds; while the total is at the
// budget no connection grants request window or starts an operation (rpc::ProcessBudget), and
// look() takes room back from the connections that hold the most and have taken nothing for
// longest, so that one peer cannot starve the others. Connections that read their answers and
// finish their requests hold little and make progress, so they are never the ones reclaimed.

#include "rpc/process_budget.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmarsh::api::server {

// What a connection lets the budget do to it; called on the connection's executor.
class BudgetHolder {
public:
    // Disconnect: the connection holds too much for too long while the budget is spent.
    virtual void reclaim() = 0;
    // The budget has room again: grant what was held back.
    virtual void resume() = 0;

protected:
    ~BudgetHolder() = default;
};

// What one connection holds: request bytes buffered, answer bytes waiting for the peer.
struct Holding {
    std::size_t request_bytes = 0;
    std::size_t answer_bytes = 0;
    std::size_t total() const { return request_bytes + answer_bytes; }
};

class HeldBytes final : public rpc::ProcessBudget, public std::enable_shared_from_this<HeldBytes> {
public:
    using Clock = std::chrono::steady_clock;

    // One connection's share: what it reported last. Gives its bytes back when destroyed.
    class Share {
    public:
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // What the connection holds now; `progressed`: it took something (a request came to an
        // end, the peer took answer bytes) since its last report, or holds nothing.
        // `waiting`: it holds something back until the budget has room.
        void report(Holding held, bool progressed, bool waiting, Clock::time_point now);

    private:
        friend class HeldBytes;
        Share(std::shared_ptr<HeldBytes> budget, boost::asio::any_io_executor executor,
              std::weak_ptr<BudgetHolder> holder);

        std::shared_ptr<HeldBytes> budget_;
        boost::asio::any_io_executor executor_;
        std::weak_ptr<BudgetHolder> holder_;
        std::atomic<std::size_t> held_{0};
        std::atomic<std::size_t> request_bytes_{0};
        std::atomic<std::size_t> answer_bytes_{0};
        std::atomic<Clock::rep> last_progress_;
        std::atomic<bool> waiting_{false};
        std::atomic<bool> reclaimed_{false};
    };

    explicit HeldBytes(std::size_t limit);

    bool spent() const override { return held() >= limit_; }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }
    // The two parts of held(), all connections together.
    std::size_t request_bytes() const { return request_bytes_.load(std::memory_order_relaxed); }
    std::size_t answer_bytes() const { return answer_bytes_.load(std::memory_order_relaxed); }

    // A connection's share, for its life. `holder` is told to reclaim or resume on `executor`.
    // The budget must be owned by a shared_ptr.
    std::shared_ptr<Share> join(boost::asio::any_io_executor executor, std::weak_ptr<BudgetHolder> holder);

    // Connections reclaimed since the start.
    std::size_t reclaimed() const { return reclaimed_.load(std::memory_order_relaxed); }

    // Once: while spent, reclaims from the stalest, largest holders that have taken nothing for a
    // while, until what the others hold is below the low-water mark; otherwise tells the
    // connections that held something back to resume.
    void look(Clock::time_point now);

private:
    void reclaim(Clock::time_point now);
    void resume_waiting();
    std::vector<std::shared_ptr<Share>> shares();

    std::size_t limit_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> request_bytes_{0};
    std::atomic<std::size_t> answer_bytes_{0};
    std::atomic<std::size_t> reclaimed_{0};
    std::atomic<bool> someone_waiting_{false};
    std::mutex mutex_;  // guards the two below
    std::vector<std::weak_ptr<Share>> members_;
    std::size_t members_after_prune_ = 16;
};

}  // namespace quillmarsh::api::server
