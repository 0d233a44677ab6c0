#pragma once
// One query's connection to Redis: commands go one at a time, each awaited before the next.
// After a lost connection the next command reconnects over a new socket; the command in flight is
// never repeated. Cancelling the awaiting coroutine (deadline, client reset) closes the socket at
// once. The connection holds a slot of its client's budget from open to destruction.

#include "quillmarsh/redis/reply.hpp"
#include "quillmarsh/redis/store_client.hpp"
#include "quillmarsh/util/counts_by_text.hpp"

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

    // Sends one command and returns its reply; an error reply or a lost connection throws StoreError.
    boost::asio::awaitable<Reply> command(Command args);

    // Typed conversions; a reply of another shape throws StoreError.
    boost::asio::awaitable<std::vector<std::string>> texts(Command args);     // UTF-8 texts
    boost::asio::awaitable<CountsByText> counts_by_text(Command args);        // member, score pairs
    boost::asio::awaitable<CountsList> counts_list(Command args);             // the same, in the store's order
    boost::asio::awaitable<std::vector<Reply>> raw_list(Command args);        // array elements as they are
    boost::asio::awaitable<std::vector<std::uint64_t>> counts(Command args);  // integers or digit texts
    boost::asio::awaitable<std::uint64_t> integer(Command args);              // an integer reply

    // The member, score pairs added to `into`, which the caller keeps until this completes: a sum
    // over several replies builds no map per reply.
    boost::asio::awaitable<void> add_counts_by_text(Command args, CountsByText& into);

private:
    struct Impl;
    explicit StoreConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Sends one command over a connection of its own (in a slot of the client's budget) and closes it.
// True when the store took the command (any reply but an error); never throws, except
// cancellation of the awaiting coroutine.
boost::asio::awaitable<bool> send_one_shot(StoreClient client, Command args);

}  // namespace quillmarsh::redis
