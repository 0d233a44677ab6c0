#pragma once
// Small helpers shared by the store library's tests: clients for the fixture's URLs and coroutines
// that open a connection and read one reply in a given shape.

#include "quillmarsh/redis/store_client.hpp"
#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/util/whatwg_url.hpp"
#include "support/redis_monitor.hpp"
#include "support/redis_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace qm_test {

using quillmarsh::redis::Command;
using quillmarsh::redis::StoreClient;
using quillmarsh::redis::StoreConnection;

inline StoreClient client_for(const std::string& url)
{
    return quillmarsh::redis::init_client(quillmarsh::util::parse_url(url).value());
}

// Opens a connection and reads one command's reply through `read`.
template <typename T>
boost::asio::awaitable<T> open_and_read(StoreClient client, boost::asio::awaitable<T> (StoreConnection::*read)(Command),
                                        Command args)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    co_return co_await (connection.*read)(std::move(args));
}

// Waits, without holding the thread, until the monitor has seen a command called `name`.
inline boost::asio::awaitable<void> until_monitor_sees(Monitor* monitor, std::string name)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int tries = 0; tries < 2000 && !monitor->wait_for(name, std::chrono::milliseconds(0)); ++tries) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// Polls `condition` for a while: a guard against waiting forever, not a measure of speed.
inline bool eventually(const std::function<bool()>& condition)
{
    for (int tries = 0; tries < 1000; ++tries) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace qm_test
