#pragma once
// Gives the memory freed after a burst back to the system, under load as well as once idle. glibc
// keeps the chunks freed in its arenas (one per thread, up to eight per processor), so without this
// a burst's peak stays resident, and memory freed in one worker's arena is no use to another's.
// The arenas and glibc's mapping threshold are left as they are: bounding the arenas makes the
// workers queue at their locks, and mapping every large block makes each one fault in anew, both
// a multiple of the CPU under large answers (bench/results/memory-account.md).

#include "server/workers.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace quillmarsh::api::server {

// The process's resident bytes (/proc/self/statm): a read of a few bytes, cheap enough to look
// four times a second under any load. glibc's own figures (mallinfo2) walk every free chunk
// under its arena's lock, which on a heap of a million small free chunks takes most of a second
// and holds up every worker allocating from that arena meanwhile: the watch does not read them.
std::size_t resident_bytes();

// A trim is worth it when the process is this much more resident than it was right after the last
// trim (a trim cannot give back the pages that still hold some chunk in use: those are the new
// base). Growth of memory in use trims too, at most once per step, and finds little to give back:
// a walk of the free chunks, as a look at glibc's figures would have been anyway.
inline constexpr std::size_t trim_after_resident_growth = 32 * 1024 * 1024;

// Below this resident size nothing is trimmed under load.
inline constexpr std::size_t trim_considered_from = 64 * 1024 * 1024;

// Whether to trim now, from what is resident now and what was resident right after the last trim.
bool worth_trimming(std::size_t resident_now, std::size_t resident_after_last_trim);

// Four times a second: trims the heap when the process is at least `trim_considered_from` resident and
// `trim_after_resident_growth` more than after the last trim, and when no call is in flight and
// calls were placed since the last trim. `workers` must outlive the coroutine.
boost::asio::awaitable<void> trim_memory_when_idle(const Workers& workers);

}  // namespace quillmarsh::api::server
