// Opening, authenticating, selecting, reconnecting and cancelling a store connection.

#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/redis/store_tally.hpp"
#include "store_test_helpers.hpp"
#include "support/cancellation.hpp"
#include "support/run_awaitable.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

namespace quillmarsh::redis {
namespace {

namespace asio = boost::asio;
using qm_test::client_for;
using qm_test::eventually;
using qm_test::is_error;
using qm_test::open_and_read;
using qm_test::until_monitor_sees;
using namespace asio::experimental::awaitable_operators;
using qm_test::run_awaitable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

// CLIENT INFO describes the connection that sends it, so the text shows what state opening left
// that connection in, such as its selected database.
std::string client_info(const std::string& url)
{
    return run_awaitable(open_and_read(client_for(url), &StoreConnection::command, {"CLIENT", "INFO"})).text;
}

// Returns the message of the StoreError raised while opening or by the PING after it. If nothing
// is thrown, the test is marked failed and the empty result matches none of the expected texts.
std::string open_failure(const std::string& url)
{
    try {
        run_awaitable(open_and_read(client_for(url), &StoreConnection::command, {"PING"}));
    } catch (const StoreError& error) {
        return error.what();
    }
    ADD_FAILURE() << url << " opened";
    return {};
}

TEST(StoreConnectionOpen, ReachesTheServerByEveryAddressForm)
{
    qm_test::TestRedis redis;
    // A host name instead of an address, so opening has to resolve it first.
    const std::string localhost = "redis://localhost:" + std::to_string(redis.port());
    for (const auto& url : {redis.url(), redis.unix_url(), "unix://" + redis.unix_socket_path(), localhost}) {
        SCOPED_TRACE(url);
        EXPECT_THAT(client_info(url), HasSubstr("cmd=client|info"));
    }
}

TEST(StoreConnectionOpen, FailsWhenNothingListens)
{
    // The port was free when asked for, so a connection attempt there should be refused.
    const auto port = qm_test::free_loopback_port();
    EXPECT_THAT(open_failure("redis://127.0.0.1:" + std::to_string(port)),
                HasSubstr("cannot connect to Redis at 127.0.0.1:" + std::to_string(port)));
    EXPECT_THAT(open_failure("redis+unix:///nonexistent/redis.sock"), HasSubstr("cannot connect to Redis"));
}

TEST(StoreConnectionOpen, SelectsTheDatabaseOfTheUrl)
{
    qm_test::TestRedis redis;
    // A URL without a path selects database 0. The spaces around " db=3 " in the next check keep
    // it from also matching a number such as 30.
    EXPECT_THAT(client_info(redis.url()), HasSubstr(" db=0 "));
    EXPECT_THAT(client_info(redis.url() + "/3"), HasSubstr(" db=3 "));
    // A default Redis has 16 databases, numbered 0 to 15, so SELECT 99 is refused, and the
    // server's reason is kept in the message.
    EXPECT_THAT(open_failure(redis.url() + "/99"),
                HasSubstr("Redis refused database 99: ERR DB index is out of range"));
}

TEST(StoreConnectionOpen, AuthenticatesWithThePasswordAndUserOfTheUrl)
{
    qm_test::TestRedis redis(qm_test::TestRedisOptions{.password = "s3cret", .extra_args = {}});
    // Creates an enabled user with its own password, access to every key and permission for every
    // command.
    redis.command({"ACL", "SETUSER", "alice", "on", ">alice-pw", "~*", "+@all"});
    const std::string host = "127.0.0.1:" + std::to_string(redis.port());

    // With no user before the colon, the password belongs to the user Redis calls "default", and
    // ACL WHOAMI confirms who was logged in.
    EXPECT_EQ(run_awaitable(open_and_read(client_for("redis://:s3cret@" + host + "/2"), &StoreConnection::command,
                                          {"ACL", "WHOAMI"}))
                  .text,
              "default");
    EXPECT_EQ(run_awaitable(open_and_read(client_for("redis://alice:alice-pw@" + host), &StoreConnection::command,
                                          {"ACL", "WHOAMI"}))
                  .text,
              "alice");

    const std::string refused = open_failure("redis://:wrong-pw@" + host);
    EXPECT_THAT(refused, HasSubstr("Redis refused the authentication: WRONGPASS"));
    // The password from the URL must not show up in the error text, which may well be written to a
    // log.
    EXPECT_THAT(refused, Not(HasSubstr("wrong-pw")));
    // Without a password the connection opens, and the server refuses the commands themselves.
    try {
        run_awaitable(open_and_read(client_for("redis://" + host), &StoreConnection::command, {"GET", "k"}));
        ADD_FAILURE() << "an unauthenticated command succeeded";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("NOAUTH"));
    }
}

// (GCC 12 cannot compile a braced list of string literals inside a co_await expression: the
// coroutines here name their commands first.)

asio::awaitable<std::vector<std::int64_t>> ids_around_an_error(StoreClient client)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    // Redis gives every connection an id that it does not reuse, so equal ids before and after the
    // error mean the same connection.
    const Command client_id{"CLIENT", "ID"};
    const Command unknown{"NOSUCHCOMMAND"};
    std::vector<std::int64_t> ids;
    ids.push_back((co_await connection.command(client_id)).integer);
    // The error itself is not checked here; what matters is that it leaves the connection usable.
    try {
        co_await connection.command(unknown);
    } catch (const StoreError&) {
    }
    ids.push_back((co_await connection.command(client_id)).integer);
    co_return ids;
}

asio::awaitable<std::size_t> set_then_get_length(StoreClient client, std::string value)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    const Command set{"SET", "big", std::move(value)};
    const Command get{"GET", "big"};
    co_await connection.command(set);
    co_return (co_await connection.command(get)).text.size();
}

// A command is first written as far as the socket takes it at once; one larger than the socket's
// buffer goes on as the socket takes the rest, and arrives whole.
TEST(StoreConnectionOpen, ACommandLargerThanTheSocketTakesAtOnceArrivesWhole)
{
    qm_test::TestRedis redis;
    constexpr std::size_t size = 24 * 1024 * 1024;
    EXPECT_EQ(run_awaitable(set_then_get_length(client_for(redis.url()), std::string(size, 'v'))), size);
}

TEST(StoreConnectionOpen, AnErrorReplyLeavesTheConnectionInUse)
{
    qm_test::TestRedis redis;
    const auto ids = run_awaitable(ids_around_an_error(client_for(redis.url())));
    EXPECT_EQ(ids[0], ids[1]);
}

// A store at its maxclients accepts the connection, writes its refusal and closes: by the time the
// first command goes out the refusal may be waiting to be read, or the socket already reset.
struct RefusalCase {
    const char* name;
    std::string password;
    std::chrono::milliseconds before_command;
};

asio::awaitable<void> open_wait_ping(StoreClient client, std::chrono::milliseconds before_command)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    asio::steady_timer pause(co_await asio::this_coro::executor, before_command);
    co_await pause.async_wait(asio::use_awaitable);
    const Command ping{"PING"};
    static_cast<void>(co_await connection.command(ping));
}

TEST(StoreConnectionOpen, AStoreAtItsMaxclientsIsAConnectFailureInItsOwnWords)
{
    const std::vector<RefusalCase> cases{
        {"the command at once", "", std::chrono::milliseconds(0)},
        {"the command after the refusal arrived", "", std::chrono::milliseconds(50)},
        {"authentication at once", "pw", std::chrono::milliseconds(0)},
    };
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        qm_test::TestRedis redis(qm_test::TestRedisOptions{.password = refusal.password, .extra_args = {}});
        // The fixture's own connection is the one client the store takes.
        ASSERT_FALSE(is_error(redis.command({"CONFIG", "SET", "maxclients", "1"})));
        std::string url = redis.url();
        if (!refusal.password.empty()) {
            url = "redis://:" + refusal.password + "@127.0.0.1:" + std::to_string(redis.port());
        }
        StoreClient client = client_for(url);
        client.tally = std::make_shared<StoreTally>();
        for (int attempt = 0; attempt < 5; ++attempt) {
            try {
                run_awaitable(open_wait_ping(client, refusal.before_command));
                ADD_FAILURE() << "the refused connection answered";
            } catch (const StoreError& error) {
                EXPECT_STREQ(error.what(), "ERR max number of clients reached");
            }
        }
        EXPECT_EQ(client.tally->connect_failures.load(), 5u);
        EXPECT_EQ(client.tally->connections_lost.load(), 0u);
    }
}

// Sends SET, lets the test kill the idle connection, then GET and CLIENT INFO.
asio::awaitable<std::vector<Reply>> set_pause_get(StoreClient client, std::function<void()> between)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    const Command set{"SET", "k", "v"};
    const Command get{"GET", "k"};
    const Command info{"CLIENT", "INFO"};
    std::vector<Reply> replies;
    replies.push_back(co_await connection.command(set));
    // Runs directly on the coroutine's thread with no command under way, so the connection is lost
    // while idle and not in the middle of a reply.
    between();
    replies.push_back(co_await connection.command(get));
    replies.push_back(co_await connection.command(info));
    co_return replies;
}

TEST(StoreConnectionReconnect, AfterTheServerDroppedAnIdleConnection)
{
    // Both the password and database 2 matter. A new connection that skipped AUTH would have GET
    // refused, and one that skipped SELECT would look for "k" in database 0 and find nothing.
    qm_test::TestRedis redis(qm_test::TestRedisOptions{.password = "pw", .extra_args = {}});
    qm_test::Monitor monitor(redis);
    auto kill_it = [&redis] {
        const auto clients = redis.other_clients();
        // Exactly one other client may exist, so that the address killed is surely that of the
        // connection under test. A failed ASSERT only leaves the lambda, and the coroutine
        // continues.
        ASSERT_EQ(clients.size(), 1u);
        ASSERT_TRUE(redis.kill_client(clients.front().addr));
        // Idle a while: a connection that answered a moment ago is taken as open without a look.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    const auto replies = run_awaitable(
        set_pause_get(client_for("redis://:pw@127.0.0.1:" + std::to_string(redis.port()) + "/2"), kill_it));
    EXPECT_EQ(replies[1].text, "v");
    EXPECT_THAT(replies[2].text, HasSubstr(" db=2 "));  // the new connection was selected again

    std::vector<Args> data_commands;
    for (auto& command : monitor.take()) {
        // Opening and reconnecting send commands of their own, such as SELECT, so only the data
        // commands are compared.
        if (command.args[0] == "SET" || command.args[0] == "GET") {
            EXPECT_EQ(command.db, 2);
            data_commands.push_back(command.args);
        }
    }
    // Each appears once: the GET went over the new connection and was not sent twice.
    EXPECT_THAT(data_commands, ElementsAre(Args{"SET", "k", "v"}, Args{"GET", "k"}));
}

// A connection to a stand-in for Redis accepted within a few seconds, or none.
std::optional<asio::ip::tcp::socket> accept_within(asio::ip::tcp::acceptor& acceptor)
{
    // A blocking accept would never return if the client failed to reconnect, and the test would
    // then hang in join. Polling ends after 500 tries of 10 ms, about five seconds.
    acceptor.non_blocking(true);
    for (int attempt = 0; attempt < 500; ++attempt) {
        boost::system::error_code error;
        asio::ip::tcp::socket socket = acceptor.accept(error);
        if (!error) {
            return socket;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Accepts a connection, reads one command from it and writes `answer`; the connection stays open.
std::optional<asio::ip::tcp::socket> answer_one_command(asio::ip::tcp::acceptor& acceptor, std::string_view answer,
                                                        int& connections)
{
    auto socket = accept_within(acceptor);
    if (socket) {
        ++connections;
        std::array<char, 1024> request{};
        boost::system::error_code error;
        // PING is only 14 bytes on the wire, so one read is taken as the whole command. Errors are
        // not reported here; they show up as missing or wrong replies in the test.
        socket->read_some(asio::buffer(request), error);
        asio::write(*socket, asio::buffer(answer), error);
    }
    // The caller has to keep the socket, since destroying it closes the connection and gives the
    // client a different reason to reconnect.
    return socket;
}

asio::awaitable<std::vector<Reply>> two_pings(StoreClient client)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    const Command ping{"PING"};
    std::vector<Reply> replies;
    // Both pings use the same StoreConnection, so any change of socket between them is its own
    // doing.
    replies.push_back(co_await connection.command(ping));
    replies.push_back(co_await connection.command(ping));
    co_return replies;
}

// A server that sends a reply nobody asked for is out of step: the next command goes over a new
// connection rather than taking that reply for its own.
TEST(StoreConnectionReconnect, AfterTheServerSentAReplyNobodyAskedFor)
{
    asio::io_context fake_io;
    asio::ip::tcp::acceptor acceptor(fake_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto url = "redis://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // A plain int is enough: the server thread alone writes it, and the test reads it after join.
    int connections = 0;
    std::thread fake([&acceptor, &connections] {
        // Both replies go out in one write, so the unasked one normally arrives together with the
        // first, before the second PING is sent.
        auto first = answer_one_command(acceptor, "+FIRST\r\n+UNASKED\r\n", connections);
        // The first socket stays open in its variable meanwhile, so the client leaves because of
        // the extra reply and not because the server hung up.
        auto second = first ? answer_one_command(acceptor, "+SECOND\r\n", connections) : std::nullopt;
        if (second) {
            std::array<char, 1024> rest{};
            boost::system::error_code until_closed;
            second->read_some(asio::buffer(rest), until_closed);  // until the client lets go
        }
    });
    std::vector<Reply> replies;
    // An exception must not skip the join below: destroying a thread that is still joinable ends
    // the whole process.
    EXPECT_NO_THROW(replies = run_awaitable(two_pings(client_for(url))));
    fake.join();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].text, "FIRST");
    EXPECT_EQ(replies[1].text, "SECOND");
    // Two accepted connections show that the second PING did not reuse the first socket.
    EXPECT_EQ(connections, 2);
}

asio::awaitable<std::string> ping_once(StoreClient client)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    const Command ping{"PING"};
    co_return (co_await connection.command(ping)).text;
}

// Most connections are made while connect() runs; one whose SYN the store drops (its queue of
// connections not yet accepted is full) is waited for until the store takes it, a second later.
TEST(StoreConnectionOpen, WaitsForAConnectionTheStoreTakesLate)
{
    asio::io_context fake_io;
    asio::ip::tcp::acceptor acceptor(fake_io, asio::ip::tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen(0);  // room for one connection not yet accepted
    asio::ip::tcp::socket filler(fake_io);
    filler.connect(acceptor.local_endpoint());
    const auto url = "redis://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    int connections = 0;
    std::thread fake([&acceptor, &connections] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client's connect is under way
        auto queued = accept_within(acceptor);
        auto late = queued ? answer_one_command(acceptor, "+PONG\r\n", connections) : std::nullopt;
        if (late) {
            std::array<char, 1024> rest{};
            boost::system::error_code until_closed;
            late->read_some(asio::buffer(rest), until_closed);
        }
    });
    std::string pong;
    EXPECT_NO_THROW(pong = run_awaitable(ping_once(client_for(url))));
    fake.join();
    EXPECT_EQ(pong, "PONG");
    EXPECT_EQ(connections, 1);
}

// Runs BLPOP, which the test's killer ends by closing the connection, then one more command.
asio::awaitable<std::string> blocked_then_ping(StoreConnection* connection, std::string* failure)
{
    // A timeout of 0 makes BLPOP wait without limit, and no test pushes to this key, so the
    // command ends only when its connection does or when it is cancelled.
    const Command blpop{"BLPOP", "never-filled", "0"};
    const Command ping{"PING"};
    try {
        co_await connection->command(blpop);
    } catch (const StoreError& error) {
        *failure = error.what();
    }
    // Uses the same connection object after the loss, so this command has to open a new socket
    // first.
    co_return (co_await connection->command(ping)).text;
}

asio::awaitable<void> kill_when_blocked(qm_test::TestRedis* redis, qm_test::Monitor* monitor)
{
    const std::string blpop = "BLPOP";
    // Killing any earlier could hit the connection while still idle, which is the reconnecting
    // case and not a command in flight.
    co_await until_monitor_sees(monitor, blpop);
    for (const auto& client : redis->other_clients()) {
        redis->kill_client(client.addr);
    }
}

asio::awaitable<std::string> lose_a_command_in_flight(StoreClient client, qm_test::TestRedis* redis,
                                                      qm_test::Monitor* monitor, std::string* failure)
{
    // Lives in this coroutine's frame, which outlasts both sides of the && below, so the pointer
    // handed to blocked_then_ping stays valid.
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    // The && waits for both sides. The killer returns void and adds nothing to the result, which
    // is therefore just the text of the PING.
    std::string pong = co_await (blocked_then_ping(&connection, failure) && kill_when_blocked(redis, monitor));
    co_return pong;
}

TEST(StoreConnectionReconnect, TheCommandInFlightFailsAndIsNotRepeated)
{
    qm_test::TestRedis redis;
    qm_test::Monitor monitor(redis);
    std::string failure;
    EXPECT_EQ(run_awaitable(lose_a_command_in_flight(client_for(redis.url()), &redis, &monitor, &failure)), "PONG");
    EXPECT_THAT(failure, HasSubstr("connection to Redis lost"));

    std::vector<Args> sent;
    for (auto& command : monitor.take()) {
        // The monitor sees the commands of every client; only those from a loopback TCP address
        // are compared.
        if (command.client.starts_with("127.0.0.1:")) {
            sent.push_back(command.args);
        }
    }
    // BLPOP is there once. When a connection is lost in flight, the client cannot tell whether the
    // server already carried the command out, so repeating it could apply it twice.
    EXPECT_THAT(sent, ElementsAre(Args{"BLPOP", "never-filled", "0"}, Args{"PING"}));
}

// BLPOP raced against a watcher that returns once the server has it: the race cancels BLPOP.
asio::awaitable<std::vector<std::string>> cancel_in_flight(StoreClient client, qm_test::TestRedis* redis,
                                                           qm_test::Monitor* monitor)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    const Command blpop{"BLPOP", "never-filled", "0"};
    const Command ping{"PING"};
    const std::string blpop_name = "BLPOP";
    std::vector<std::string> seen;
    // Index 1 means the watcher returned first, after the server had received BLPOP, so the
    // cancellation hits a command that is waiting for its reply.
    const auto winner = co_await (connection.command(blpop) || until_monitor_sees(monitor, blpop_name));
    seen.push_back(winner.index() == 1 ? "cancelled" : "completed");
    // The connection object lives on, but its socket must already be closed.
    const bool gone = eventually([redis] { return redis->other_clients().empty(); });
    seen.push_back(gone ? "closed" : "still open");
    // Were the old socket kept, a late BLPOP reply could be taken for the answer to this PING.
    seen.push_back((co_await connection.command(ping)).text);
    co_return seen;
}

TEST(StoreConnectionCancel, ClosesTheSocketAtOnceAndTheNextCommandReconnects)
{
    qm_test::TestRedis redis;
    qm_test::Monitor monitor(redis);
    EXPECT_THAT(run_awaitable(cancel_in_flight(client_for(redis.url()), &redis, &monitor)),
                ElementsAre("cancelled", "closed", "PONG"));
}

asio::awaitable<void> block_forever(StoreClient client)
{
    StoreConnection connection = co_await StoreConnection::open(std::move(client));
    const Command blpop{"BLPOP", "never-filled", "0"};
    co_await connection.command(blpop);
}

TEST(StoreConnectionCancel, TerminalCancellationEndsTheCoroutineWithOperationAborted)
{
    qm_test::TestRedis redis;
    qm_test::Monitor monitor(redis);
    // A wait of zero milliseconds makes this a quick check that never holds up the thread on which
    // the coroutine runs.
    const auto blocked = [&monitor] { return monitor.wait_for("BLPOP", std::chrono::milliseconds(0)); };
    // Here the whole coroutine is cancelled from outside, not one side of a race. The cancellation
    // has to come out as such and not turned into a StoreError about a lost connection.
    EXPECT_EQ(qm_test::cancel_when(block_forever(client_for(redis.url())), blocked), qm_test::Ending::Aborted);
    // The connection belonged to the coroutine, so none may remain on the server once the
    // coroutine has ended.
    EXPECT_TRUE(eventually([&redis] { return redis.other_clients().empty(); }));
}

}  // namespace
}  // namespace quillmarsh::redis
