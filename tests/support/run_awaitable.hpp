#pragma once
// Runs a coroutine to its end on an io_context of its own and hands back its result or exception.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace qm_test {

// A guard against a hang, not a speed check: a coroutine still running after `limit` fails the test.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> coroutine, std::chrono::seconds limit = std::chrono::seconds(30))
{
    boost::asio::io_context io;
    std::future<T> result = boost::asio::co_spawn(io, std::move(coroutine), boost::asio::use_future);
    io.run_for(limit);
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("the coroutine did not finish in time");
    }
    return result.get();
}

}  // namespace qm_test
