#include "server/idle_memory.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <chrono>
#include <cstddef>

namespace quillmarsh::api::server {
namespace {

constexpr std::chrono::seconds look_interval{1};

}  // namespace

boost::asio::awaitable<void> trim_memory_when_idle(const Workers& workers)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::size_t placed_at_last_trim = 0;
    for (;;) {
        timer.expires_after(look_interval);
        const auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) {
            co_return;
        }
        // Read in this order: a call placed after the count was read is still in flight or will
        // be seen at the next look.
        const std::size_t placed = workers.calls_placed();
        if (placed != placed_at_last_trim && workers.calls_in_flight() == 0) {
            placed_at_last_trim = placed;
            ::malloc_trim(0);
        }
    }
}

}  // namespace quillmarsh::api::server
