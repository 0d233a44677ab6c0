#include "queries/store_activity.hpp"

#include <array>
#include <string_view>

namespace quillmarsh::api::queries {

namespace {

using metrics::Exposition;
using metrics::Label;
using metrics::Type;

// Relaxed order is enough: each counter is a number on its own, and no other data is read on the
// strength of its value.
std::uint64_t read(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

// The budget must not be null, since collect() dereferences it unchecked; the tally needs no
// argument because its member initializer makes it.
StoreActivity::StoreActivity(std::shared_ptr<const redis::RedisConnectionBudget> budget) : budget_(std::move(budget)) {}

void StoreActivity::collect(Exposition& out) const
{
    out.single("quillmarsh_redis_connections_in_use", Type::Gauge,
               "Redis connections open or reserved by calls (and readiness checks) now.", budget_->in_use());
    out.single("quillmarsh_redis_connections_limit", Type::Gauge,
               "Redis connections all calls together may hold at once.", budget_->limit());
    out.single("quillmarsh_redis_calls_waiting", Type::Gauge,
               "Calls waiting in line for a Redis connection of the budget now.", budget_->waiting());

    // One family with two samples, told apart by the "kind" label, so the name, type and help text
    // are given once for both.
    out.family("quillmarsh_redis_connection_failures_total", Type::Counter,
               "Redis connections that failed: could not be opened (connect: name lookup, connection, AUTH or "
               "SELECT refused), or were lost during a command (lost).");
    const std::array<Label, 1> connect = {Label{"kind", "connect"}};
    const std::array<Label, 1> lost = {Label{"kind", "lost"}};
    out.sample("quillmarsh_redis_connection_failures_total", connect, read(tally_->connect_failures));
    out.sample("quillmarsh_redis_connection_failures_total", lost, read(tally_->connections_lost));

    // The two counters are read one after the other, not as a snapshot: with 7 created and 7
    // deleted, a key made and deleted between the reads shows as 7 created and 8 deleted.
    out.single("quillmarsh_redis_temp_keys_created_total", Type::Counter,
               "Temporary union keys of top and over written to Redis.", read(temp_keys_created_));
    out.single("quillmarsh_redis_temp_keys_deleted_total", Type::Counter,
               "Temporary union keys deleted again by their call (the others expire ten minutes after they were made).",
               read(temp_keys_deleted_));
}

}  // namespace quillmarsh::api::queries
