#include "quillmarsh/redis/store_connection.hpp"

#include "quillmarsh/redis/redis_connection_slot.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/redis/store_tally.hpp"
#include "reply_folds.hpp"
#include "store_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <string>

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

// A store that will not serve a new connection (at its maxclients, or in protected mode) accepts
// it, writes why and closes it: the connection was never made, whatever command met the refusal.
bool is_refusal_on_accept(const std::string& error)
{
    return error.starts_with("ERR max number of clients") || error.starts_with("DENIED");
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

struct StoreConnection::Impl {
    RedisConnectionSlot slot;  // given back only once Redis has seen the socket closed
    StoreClient client;
    StoreSocket socket;

    Impl(RedisConnectionSlot s, StoreClient c, asio::any_io_executor executor)
        : slot(std::move(s)), client(std::move(c)), socket(std::move(executor), client.memory)
    {}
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

    asio::awaitable<void> handshake(Command args, std::string refusal)
    {
        IgnoreFold ignored;
        const ReplyEnd end = co_await exchange(std::move(args), ignored);
        if (end.error) {
            socket.close();
            count(client, &StoreTally::connect_failures);
            if (is_refusal_on_accept(*end.error)) {
                throw StoreError(std::move(*end.error));
            }
            throw StoreError(refusal + *end.error);
        }
    }

    // One command-reply exchange. Any failure leaves the socket closed, so that the next command
    // starts on a fresh connection and never reads a reply meant for this one.
    asio::awaitable<ReplyEnd> exchange(Command args, ReplyFold& fold)
    {
        try {
            co_return co_await socket.exchange(args, fold);
        } catch (const boost::system::system_error& failure) {
            std::optional<std::string> left = socket.error_left_behind();
            socket.close();
            if (is_cancellation(failure)) {
                throw;
            }
            if (left && is_refusal_on_accept(*left)) {
                count(client, &StoreTally::connect_failures);
                throw StoreError(std::move(*left));
            }
            count(client, &StoreTally::connections_lost);
            throw StoreError("connection to Redis lost: " + failure.code().message());
        } catch (...) {
            socket.close();
            throw;
        }
    }

    // The reply folded into `fold`. An error reply, and a reply of another shape than the fold
    // takes, throw once the reply is complete: the connection stays usable for the next command.
    asio::awaitable<void> command(Command args, ReplyFold& fold)
    {
        if (!socket.still_open()) {
            co_await establish();
        }
        const bool answered_before = socket.answered();
        ReplyEnd end = co_await exchange(std::move(args), fold);
        if (end.error) {
            if (!answered_before && is_refusal_on_accept(*end.error)) {
                socket.close();
                count(client, &StoreTally::connect_failures);
            }
            throw StoreError(std::move(*end.error));
        }
        fold.finish();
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

asio::awaitable<Reply> StoreConnection::command(Command args)
{
    util::MemoryCharge building(impl_->client.memory);
    TreeFold tree(building);
    co_await impl_->command(std::move(args), tree);
    co_return tree.take();
}

asio::awaitable<void> StoreConnection::ignore(Command args)
{
    IgnoreFold ignored;
    co_await impl_->command(std::move(args), ignored);
}

asio::awaitable<std::vector<std::string>> StoreConnection::texts(Command args, util::MemoryCharge& held)
{
    std::vector<std::string> texts;
    TextsFold fold(texts, held);
    co_await impl_->command(std::move(args), fold);
    co_return texts;
}

asio::awaitable<CountsByText> StoreConnection::counts_by_text(Command args, util::MemoryCharge& held)
{
    CountsByText counts;
    CountsByTextFold fold(counts, held);
    co_await impl_->command(std::move(args), fold);
    co_return counts;
}

asio::awaitable<CountsList> StoreConnection::counts_list(Command args, util::MemoryCharge& held)
{
    CountsList counts;
    CountsListFold fold(counts, held);
    co_await impl_->command(std::move(args), fold);
    co_return counts;
}

asio::awaitable<std::vector<std::uint64_t>> StoreConnection::counts(Command args, util::MemoryCharge& held)
{
    std::vector<std::uint64_t> counts;
    CountsFold fold(counts, held);
    co_await impl_->command(std::move(args), fold);
    co_return counts;
}

asio::awaitable<std::uint64_t> StoreConnection::integer(Command args)
{
    IntegerFold fold;
    co_await impl_->command(std::move(args), fold);
    co_return fold.value();
}

asio::awaitable<std::vector<Reply>> StoreConnection::leading_values(Command args, std::size_t count)
{
    util::MemoryCharge reading(impl_->client.memory);
    std::vector<Reply> values;
    LeadingValuesFold fold(values, count, reading);
    co_await impl_->command(std::move(args), fold);
    co_return values;
}

asio::awaitable<void> StoreConnection::add_counts_by_text(Command args, CountsByText& into, util::MemoryCharge& held)
{
    AddedCountsFold fold(into, held);
    co_await impl_->command(std::move(args), fold);
}

// Without a charge of the caller's: charged while read, given back when returned.

asio::awaitable<std::vector<std::string>> StoreConnection::texts(Command args)
{
    util::MemoryCharge reading(impl_->client.memory);
    co_return co_await texts(std::move(args), reading);
}

asio::awaitable<CountsByText> StoreConnection::counts_by_text(Command args)
{
    util::MemoryCharge reading(impl_->client.memory);
    co_return co_await counts_by_text(std::move(args), reading);
}

asio::awaitable<CountsList> StoreConnection::counts_list(Command args)
{
    util::MemoryCharge reading(impl_->client.memory);
    co_return co_await counts_list(std::move(args), reading);
}

asio::awaitable<std::vector<std::uint64_t>> StoreConnection::counts(Command args)
{
    util::MemoryCharge reading(impl_->client.memory);
    co_return co_await counts(std::move(args), reading);
}

asio::awaitable<void> StoreConnection::add_counts_by_text(Command args, CountsByText& into)
{
    util::MemoryCharge reading(impl_->client.memory);
    co_await add_counts_by_text(std::move(args), into, reading);
}

}  // namespace quillmarsh::redis
