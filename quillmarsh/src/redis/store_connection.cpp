/*
 * Runs Redis commands one at a time over a connection that reopens itself when it is found closed.
 * open() first waits for a slot, if the client has a budget, and then establishes the session.
 * Each command checks the socket, establishes the session again if needed, sends the command and
 * reads its reply. The typed methods pass that reply to the matching conversion. Network failures
 * and error replies surface as StoreError, while cancellation passes through as operation_aborted.
 */
#include "quillmarsh/redis/store_connection.hpp"

#include "quillmarsh/redis/redis_connection_slot.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/redis/store_tally.hpp"
#include "reply_conversions.hpp"
#include "store_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace quillmarsh::redis {
namespace {

namespace asio = boost::asio;

bool is_cancellation(const boost::system::system_error& failure)
{
    return failure.code() == asio::error::operation_aborted;
}

void count(const StoreClient& client, std::atomic<std::uint64_t> StoreTally::*failure)
{
    // The tally is optional. Relaxed order is enough, since the counters order no other data.
    if (client.tally) {
        ((*client.tally).*failure).fetch_add(1, std::memory_order_relaxed);
    }
}

// Commands and messages are built outside the coroutines: GCC 12 miscompiles braced lists of
// string literals inside a coroutine body.
Command auth_command(const StoreClient& client)
{
    // Gives AUTH password, or AUTH username password when a user is set. The password is
    // dereferenced unchecked, so call this only when there is one.
    Command auth{"AUTH"};
    if (client.username) {
        auth.push_back(*client.username);
    }
    auth.push_back(*client.password);
    return auth;
}

Command select_command(const StoreClient& client) { return Command{"SELECT", std::to_string(client.database)}; }

std::string authentication_refused() { return "Redis refused the authentication: "; }

std::string database_refused(const StoreClient& client)
{
    return "Redis refused database " + std::to_string(client.database) + ": ";
}

}  // namespace

// Holds what must stay at one address while coroutines use it; the StoreConnection around it can
// move freely, since it only owns a pointer to this.
struct StoreConnection::Impl {
    RedisConnectionSlot slot;  // given back only once Redis has seen the socket closed
    StoreClient client;
    StoreSocket socket;

    Impl(RedisConnectionSlot s, StoreClient c, asio::any_io_executor executor)
        : slot(std::move(s)), client(std::move(c)), socket(std::move(executor))
    {}
    // The slot leaves with the socket; left as a member, it would be given back as soon as this
    // object is destroyed.
    ~Impl() { socket.close_and_hand_back(std::move(slot)); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Opens the socket and brings the session to the client's user and database.
    asio::awaitable<void> establish()
    {
        try {
            co_await socket.connect(client);
        } catch (const boost::system::system_error& failure) {
            // A failed or cancelled attempt may leave the socket open, and still_open() could then
            // take it for a ready session.
            socket.close();
            if (is_cancellation(failure)) {
                throw;
            }
            count(client, &StoreTally::connect_failures);
            throw StoreError("cannot connect to Redis at " + describe_endpoint(client) + ": "
                             + failure.code().message());
        }
        // AUTH goes first, because a server that demands a password refuses SELECT before it.
        if (client.password) {
            co_await handshake(auth_command(client), authentication_refused());
        }
        // A new Redis session starts in database 0, so that one needs no SELECT.
        if (client.database != 0) {
            co_await handshake(select_command(client), database_refused(client));
        }
    }

    // Uses exchange() rather than command(), which could call establish() again and would report a
    // refusal without its context.
    asio::awaitable<void> handshake(Command args, std::string refusal)
    {
        const Reply reply = co_await exchange(std::move(args));
        if (reply.kind == Reply::Kind::Error) {
            // Redis keeps the connection open after a refusal. Unless it is closed here, the next
            // command would run on it as the wrong user or in database 0.
            socket.close();
            count(client, &StoreTally::connect_failures);
            throw StoreError(refusal + reply.text);
        }
    }

    // One command-reply exchange. Any failure leaves the socket closed, so that the next command
    // starts on a fresh connection and never reads a reply meant for this one.
    asio::awaitable<Reply> exchange(Command args)
    {
        try {
            co_return co_await socket.exchange(args);
        } catch (const boost::system::system_error& failure) {
            socket.close();
            if (is_cancellation(failure)) {
                throw;
            }
            count(client, &StoreTally::connections_lost);
            throw StoreError("connection to Redis lost: " + failure.code().message());
        } catch (...) {
            // Covers an unreadable reply, after which the position in the stream is unknown. It is
            // not tallied as a lost connection.
            socket.close();
            throw;
        }
    }

    asio::awaitable<Reply> command(Command args)
    {
        // Reconnecting happens only before sending. A command that fails midway is not repeated,
        // because Redis may already have carried it out.
        if (!socket.still_open()) {
            co_await establish();
        }
        Reply reply = co_await exchange(std::move(args));
        // The error reply was read whole, so the socket stays open and the next command can use
        // it.
        if (reply.kind == Reply::Kind::Error) {
            throw StoreError(std::move(reply.text));
        }
        co_return reply;
    }
};

asio::awaitable<StoreConnection> StoreConnection::open(StoreClient client)
{
    // Reconnecting later goes on in the same slot: one slot, one socket at a time.
    RedisConnectionSlot slot;
    // Waits for the slot before any socket is opened. Without a budget the slot stays empty and
    // its return does nothing.
    if (client.slots) {
        slot = co_await client.slots->take();
    }
    auto impl = std::make_unique<Impl>(std::move(slot), std::move(client), co_await asio::this_coro::executor);
    // If this throws, impl is destroyed and its destructor hands the slot back.
    co_await impl->establish();
    co_return StoreConnection(std::move(impl));
}

StoreConnection::StoreConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A connection that was moved from has no Impl, so it must not be given further commands.
StoreConnection::StoreConnection(StoreConnection&&) noexcept = default;
StoreConnection& StoreConnection::operator=(StoreConnection&&) noexcept = default;
StoreConnection::~StoreConnection() = default;

asio::awaitable<Reply> StoreConnection::command(Command args) { return impl_->command(std::move(args)); }

asio::awaitable<std::vector<std::string>> StoreConnection::texts(Command args)
{
    // Conversion starts once the exchange is over, so a reply of the wrong shape throws but leaves
    // the connection usable.
    co_return to_texts(co_await impl_->command(std::move(args)));
}

asio::awaitable<CountsByText> StoreConnection::counts_by_text(Command args)
{
    co_return to_counts_by_text(co_await impl_->command(std::move(args)));
}

asio::awaitable<CountsList> StoreConnection::counts_list(Command args)
{
    co_return to_counts_list(co_await impl_->command(std::move(args)));
}

asio::awaitable<void> StoreConnection::add_counts_by_text(Command args, CountsByText& into)
{
    // The redis:: prefix is needed because this method's own name hides the free function. The
    // caller must keep into alive until the awaitable finishes.
    redis::add_counts_by_text(co_await impl_->command(std::move(args)), into);
}

asio::awaitable<std::vector<Reply>> StoreConnection::raw_list(Command args)
{
    co_return to_raw_list(co_await impl_->command(std::move(args)));
}

asio::awaitable<std::vector<std::uint64_t>> StoreConnection::counts(Command args)
{
    co_return to_counts(co_await impl_->command(std::move(args)));
}

asio::awaitable<std::uint64_t> StoreConnection::integer(Command args)
{
    co_return to_integer(co_await impl_->command(std::move(args)));
}

}  // namespace quillmarsh::redis
