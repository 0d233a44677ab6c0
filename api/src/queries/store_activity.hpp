#pragma once
// What the queries do to the Redis store, for the operator: the connection budget in use and the
// calls waiting for it (read from the budget at scrape time), connections that failed, and the
// temporary union keys of the rankings written and deleted. Everything counted is rare or already
// shared (the budget takes a lock per connection anyway): relaxed atomics.

#include "metrics/collector.hpp"

#include "quillmarsh/redis/redis_connection_budget.hpp"
#include "quillmarsh/redis/store_tally.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace quillmarsh::api::queries {

class StoreActivity final : public metrics::Collector {
public:
    explicit StoreActivity(std::shared_ptr<const redis::RedisConnectionBudget> budget);

    // Where the queries' store clients count their connection failures.
    const std::shared_ptr<redis::StoreTally>& tally() const { return tally_; }

    void temp_key_created() { temp_keys_created_.fetch_add(1, std::memory_order_relaxed); }
    void temp_key_deleted() { temp_keys_deleted_.fetch_add(1, std::memory_order_relaxed); }

    void collect(metrics::Exposition& out) const override;

private:
    std::shared_ptr<const redis::RedisConnectionBudget> budget_;
    std::shared_ptr<redis::StoreTally> tally_ = std::make_shared<redis::StoreTally>();
    std::atomic<std::uint64_t> temp_keys_created_{0};
    std::atomic<std::uint64_t> temp_keys_deleted_{0};
};

}  // namespace quillmarsh::api::queries
