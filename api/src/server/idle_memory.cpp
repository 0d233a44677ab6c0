#include "server/idle_memory.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace quillmarsh::api::server {
namespace {

constexpr std::chrono::milliseconds look_interval{250};

}  // namespace

std::size_t resident_bytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    unsigned long pages_total = 0;
    unsigned long pages_resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &pages_total, &pages_resident);
    std::fclose(statm);
    return read == 2 ? pages_resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

bool worth_trimming(std::size_t resident_now, std::size_t resident_after_last_trim)
{
    return resident_now >= trim_considered_from
           && resident_now >= resident_after_last_trim + trim_after_resident_growth;
}

boost::asio::awaitable<void> trim_memory_when_idle(const Workers& workers)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::size_t placed_at_last_trim = 0;
    std::size_t resident_after_last_trim = resident_bytes();
    for (;;) {
        timer.expires_after(look_interval);
        const auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) {
            co_return;
        }
        // Read in this order: a call placed after the count was read is still in flight or will
        // be seen at the next look.
        const std::size_t placed = workers.calls_placed();
        const bool idle_after_calls = placed != placed_at_last_trim && workers.calls_in_flight() == 0;
        const std::size_t resident = resident_bytes();
        // The process may also shrink without a trim (a mapped block unmapped): measure from there.
        resident_after_last_trim = std::min(resident_after_last_trim, resident);
        if (idle_after_calls || worth_trimming(resident, resident_after_last_trim)) {
            placed_at_last_trim = placed;
            ::malloc_trim(0);
            resident_after_last_trim = resident_bytes();
        }
    }
}

}  // namespace quillmarsh::api::server
