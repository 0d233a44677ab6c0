/*
 * Numbers threads in the order they first ask, wrapping round, so the seventeenth gets shard 0
 * again.
 */
#include "metrics/thread_shard.hpp"

#include <atomic>

namespace quillmarsh::api::metrics {

std::size_t this_thread_shard()
{
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % thread_shards;
    return shard;
}

}  // namespace quillmarsh::api::metrics
