#pragma once
// Counters written on every call are kept in several copies (shards), each thread writing its own
// and a scrape summing them, so that workers never write to a cache line another worker writes.

#include <cstddef>

namespace quillmarsh::api::metrics {

// More than the worker threads of most machines; beyond that, threads share shards (still correct,
// the counters are atomic).
inline constexpr std::size_t thread_shards = 16;

// The calling thread's shard, below thread_shards; the same for the thread's whole life.
std::size_t this_thread_shard();

}  // namespace quillmarsh::api::metrics
