#pragma once
// Small helpers shared by the store tests: clients for the fixture's URLs and coroutines that open
// a connection and read one reply in a given shape.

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

namespace quillmarsh::redis::testing_helpers {

inline StoreClient client_for(const std::string& url) { return init_client(util::parse_url(url).value()); }

// Opens a connection and reads one command's reply through `read`.
template <typename T>
boost::asio::awaitable<T> open_and_read(StoreClient client, boost::asio::awaitable<T> (StoreConnection::*read)(Command),
                                        Command args)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    co_return co_await (connection.*read)(std::move(args));
}

// Waits, without holding the thread, until the monitor has seen a command called `name`.
inline boost::asio::awaitable<void> until_monitor_sees(qm_test::Monitor* monitor, std::string name)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int tries = 0; tries < 2000 && !monitor->wait_for(name, std::chrono::milliseconds(0)); ++tries) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// The server's plain TCP clients other than the fixture (the monitor uses the unix socket).
inline std::vector<qm_test::ClientInfo> tcp_clients(qm_test::TestRedis& redis)
{
    std::vector<qm_test::ClientInfo> found;
    for (auto& client : redis.other_clients()) {
        if (client.addr.starts_with("127.0.0.1:")) {
            found.push_back(std::move(client));
        }
    }
    return found;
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

}  // namespace quillmarsh::redis::testing_helpers
