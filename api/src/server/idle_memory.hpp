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

// What the heap holds, in bytes: resident in all, and in use by the program (chunks handed out and
// mapped blocks).
struct HeapReading {
    std::size_t resident = 0;
    std::size_t in_use = 0;

    // Resident but not in use: freed memory the allocator keeps, and the program's own image.
    std::size_t kept() const { return resident > in_use ? resident - in_use : 0; }
};

HeapReading read_heap();

// A trim is worth it when the heap keeps this much more than it kept after the last trim (a trim
// cannot give back the pages that still hold some chunk in use; those stay between trims).
inline constexpr std::size_t trim_after_kept_growth = 32 * 1024 * 1024;

// Below this resident size the heap is not looked at under load (the look's cost is not worth
// what a trim could give back).
inline constexpr std::size_t trim_considered_from = 64 * 1024 * 1024;

// Whether to trim now, from what is kept now and what was kept right after the last trim.
bool worth_trimming(std::size_t kept_now, std::size_t kept_after_last_trim);

// Four times a second: trims the heap when the process is at least `trim_considered_from` resident and
// the heap keeps `trim_after_kept_growth` more than after the last trim, and when no call is in
// flight and calls were placed since the last trim. `workers` must outlive the coroutine.
boost::asio::awaitable<void> trim_memory_when_idle(const Workers& workers);

}  // namespace quillmarsh::api::server
