#pragma once
// One query's connection to Redis: commands go one at a time, each awaited before the next.
// After a lost connection the next command reconnects over a new socket; the command in flight is
// never repeated. Cancelling the awaiting coroutine (deadline, client reset) closes the socket at
// once. The connection holds a slot of its client's budget from open to destruction.
//
// Replies are folded into what the caller asks for as their bytes arrive, never kept whole. The
// read buffers are charged to the client's call memory; what a typed read returns is charged to
// the MemoryCharge the caller passes and keeps beside the result (the overloads without one
// charge it only while reading). A charge the call may not take (util::MemoryExhausted) ends the
// read at once and closes the socket, as does a reply that turns out to be of another shape
// part way: the rest of such a reply is never read.

#include "quillmarsh/redis/reply.hpp"
#include "quillmarsh/redis/store_client.hpp"
#include "quillmarsh/util/counts_by_text.hpp"
#include "quillmarsh/util/memory_charge.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::redis {

using Command = std::vector<std::string>;
using util::CountsByText;
using util::CountsList;

class StoreConnection {
public:
    // Takes a slot from the client's budget (waiting in line for it), then connects (AUTH and SELECT
    // as the client asks) on the awaiting coroutine's executor.
    static boost::asio::awaitable<StoreConnection> open(StoreClient client);

    StoreConnection(StoreConnection&&) noexcept;
    StoreConnection& operator=(StoreConnection&&) noexcept;
    ~StoreConnection();

    // Sends one command and returns its whole reply, for small replies (PING, AUTH); an error reply
    // or a lost connection throws StoreError.
    boost::asio::awaitable<Reply> command(Command args);
    // The same, the reply awaited and dropped whatever it is: nothing of it is kept.
    boost::asio::awaitable<void> ignore(Command args);

    // Typed reads; a reply of another shape throws StoreError.
    boost::asio::awaitable<std::vector<std::string>> texts(Command args, util::MemoryCharge& held);  // UTF-8 texts
    boost::asio::awaitable<CountsByText> counts_by_text(Command args, util::MemoryCharge& held);     // member, score
    boost::asio::awaitable<CountsList> counts_list(Command args, util::MemoryCharge& held);  // in the store's order
    boost::asio::awaitable<std::vector<std::uint64_t>> counts(Command args, util::MemoryCharge& held);  // integers
    boost::asio::awaitable<std::uint64_t> integer(Command args);  // an integer reply
    // The first `count` elements of an array reply as they are (a nested array without its own);
    // the rest is read and dropped.
    boost::asio::awaitable<std::vector<Reply>> leading_values(Command args, std::size_t count);

    boost::asio::awaitable<std::vector<std::string>> texts(Command args);
    boost::asio::awaitable<CountsByText> counts_by_text(Command args);
    boost::asio::awaitable<CountsList> counts_list(Command args);
    boost::asio::awaitable<std::vector<std::uint64_t>> counts(Command args);

    // The member, score pairs added to `into`, which the caller keeps until this completes, its new
    // entries charged to `held`: a sum over several replies builds no map per reply.
    boost::asio::awaitable<void> add_counts_by_text(Command args, CountsByText& into, util::MemoryCharge& held);
    boost::asio::awaitable<void> add_counts_by_text(Command args, CountsByText& into);

private:
    struct Impl;
    explicit StoreConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Sends one command over a connection of its own (in a slot of the client's budget) and closes it.
// True when the store took the command (any reply but an error); never throws, except
// cancellation of the awaiting coroutine and a charge the call may not take.
boost::asio::awaitable<bool> send_one_shot(StoreClient client, Command args);

}  // namespace quillmarsh::redis
