/*
 * Counts the calls that exist and, while none do, has a one-second timer loop return freed heap
 * memory to the system. Calls and the loop share just two relaxed atomics, so calls never wait for
 * it.
 */
#include "front/idle_memory.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace quillmarsh::api::front {
namespace {

constexpr std::chrono::seconds look_interval{1};

std::atomic<std::size_t> calls_in_flight{0};
std::atomic<bool> calls_ended_since_trim{false};

}  // namespace

CallInFlight::CallInFlight() { calls_in_flight.fetch_add(1, std::memory_order_relaxed); }

CallInFlight::~CallInFlight()
{
    calls_ended_since_trim.store(true, std::memory_order_relaxed);
    calls_in_flight.fetch_sub(1, std::memory_order_relaxed);
}

boost::asio::awaitable<void> trim_memory_when_idle()
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(look_interval);
        const auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) {
            co_return;
        }
        // The flag is cleared only when the count is zero: calls that end during a burst stay
        // noted until a look finds the server idle.
        if (calls_in_flight.load(std::memory_order_relaxed) == 0
            && calls_ended_since_trim.exchange(false, std::memory_order_relaxed)) {
            ::malloc_trim(0);
        }
    }
}

}  // namespace quillmarsh::api::front
