// The fire-and-forget command on a connection of its own.

#include "quillmarsh/redis/store_connection.hpp"
#include "store_test_helpers.hpp"
#include "support/cancellation.hpp"
#include "support/run_awaitable.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmarsh::redis {
namespace {

namespace asio = boost::asio;
using qm_test::client_for;
using qm_test::eventually;
using namespace asio::experimental::awaitable_operators;
using qm_test::run_awaitable;

TEST(SendOneShot, SendsTheCommandOnAConnectionOfItsOwn)
{
    qm_test::TestRedis redis;
    qm_test::Monitor monitor(redis);
    // The path "/1" picks the database, and the true result means the command was delivered.
    EXPECT_TRUE(run_awaitable(send_one_shot(client_for(redis.url() + "/1"), {"SET", "temp_key", "1", "EX", "600"})));
    // The key was written to database 1, so this connection has to switch there before GET can
    // find it.
    redis.command({"SELECT", "1"});
    EXPECT_EQ(redis.command({"GET", "temp_key"}).text, "1");
    // Polled, since the server may notice the closed connection a little after the call has
    // returned.
    EXPECT_TRUE(eventually([&redis] { return redis.other_clients().empty(); }));  // closed afterwards

    const auto sent = monitor.take_args();
    // Exactly one match also rules out a command that was sent twice.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::vector<std::string>{"SET", "temp_key", "1", "EX", "600"}), 1);
}

TEST(SendOneShot, ReportsAnUndeliveredCommandWithoutThrowing)
{
    qm_test::TestRedis redis;
    const auto unreachable = "redis://127.0.0.1:" + std::to_string(qm_test::free_loopback_port());
    // Four stages can fail, and each must give false instead of an exception: no listener on the
    // port, an error reply to the command, a refused database, and a socket path that does not
    // exist.
    EXPECT_FALSE(run_awaitable(send_one_shot(client_for(unreachable), {"DEL", "k"})));
    EXPECT_FALSE(run_awaitable(send_one_shot(client_for(redis.url()), {"NOSUCHCOMMAND"})));
    EXPECT_FALSE(run_awaitable(send_one_shot(client_for(redis.url() + "/99"), {"DEL", "k"})));
    EXPECT_FALSE(run_awaitable(send_one_shot(client_for(redis.unix_url() + ".missing"), {"DEL", "k"})));
}

// A real command on the same thread while a one-shot waits on a server that never answers.
asio::awaitable<std::string> ping_while_waiting(StoreClient silent, StoreClient live)
{
    const Command expire{"EXPIRE", "temp", "600", "NX"};
    const Command ping{"PING"};
    // Opened before the race, so only the PING competes with the one-shot.
    StoreConnection connection = co_await StoreConnection::open(std::move(live));
    // The first side to finish wins and the other is cancelled. Index 1 is the PING; a one-shot
    // that blocked the thread would keep it from ever being answered.
    const auto first = co_await (send_one_shot(std::move(silent), expire) || connection.command(ping));
    co_return first.index() == 1 ? std::get<1>(first).text : "the one-shot finished first";
}

TEST(SendOneShot, WaitsWithoutHoldingTheThreadAndYieldsToCancellation)
{
    qm_test::TestRedis redis;
    asio::io_context listener_io;
    // Accepts connections at the kernel level and never answers.
    asio::ip::tcp::acceptor silent(listener_io, {asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 let the system choose a free port, so the real number is read back here.
    const auto silent_url = "redis://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    EXPECT_EQ(run_awaitable(ping_while_waiting(client_for(silent_url), client_for(redis.url()))), "PONG");

    // Cancelled on its own, the one-shot ends with the cancellation rather than swallowing it.
    EXPECT_EQ(qm_test::cancel_when(send_one_shot(client_for(silent_url), {"DEL", "temp"}), qm_test::at_once),
              qm_test::Ending::Aborted);
}

}  // namespace
}  // namespace quillmarsh::redis
