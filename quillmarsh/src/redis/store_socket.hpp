#pragma once
// One socket to the Redis server (TCP or unix stream) with its reply reader: sends one command and
// reads its one reply into a fold. It never reconnects (StoreConnection does, over a new socket) and knows
// nothing of what the replies mean.

#include "quillmarsh/redis/redis_connection_slot.hpp"
#include "quillmarsh/redis/reply.hpp"
#include "quillmarsh/redis/store_client.hpp"
#include "quillmarsh/util/memory_charge.hpp"
#include "reply_reader.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::redis {

class StoreSocket {
public:
    // The read buffers are charged to `memory` (none: not charged).
    StoreSocket(boost::asio::any_io_executor executor, std::shared_ptr<util::CallMemory> memory);

    // Connects to the endpoint, trying each address of a host name in turn; throws
    // boost::system::system_error with the last failure.
    boost::asio::awaitable<void> connect(const StoreClient& client);

    // Writes the command and reads exactly one reply into `fold`, reading on until it is complete:
    // a call that stopped reading would leave the rest in Redis's output buffer, which every client
    // of the store shares. Throws system_error for socket failures, StoreError for an unreadable
    // reply, and whatever the fold or a charge threw (MemoryExhausted); after a throw the reply is
    // not read to its end and the socket must be closed.
    boost::asio::awaitable<ReplyEnd> exchange(const std::vector<std::string>& args, ReplyFold& fold);

    // False once the socket is closed, or the server has closed its side or sent something unasked.
    // Looks at the socket (a syscall) only when the connection has been quiet for a moment.
    bool still_open();
    void close() noexcept;

    // True once a reply has been read since the socket connected.
    bool answered() const { return answered_; }
    // After a socket failure on a connection that never answered: the error reply the server left
    // before it closed, read from what the socket still holds without waiting (a store at its
    // maxclients writes why and closes, and the reset our command causes may fail the exchange
    // before the reply is read). None when there is no complete error reply.
    std::optional<std::string> error_left_behind() noexcept;

    // Ends the connection without waiting; the slot goes back once Redis has seen the end
    // (closing_hand_back.hpp).
    void close_and_hand_back(RedisConnectionSlot slot) noexcept;

private:
    boost::asio::awaitable<void> connect_tcp(const TcpEndpoint& endpoint);
    boost::asio::awaitable<void> connect_to(const boost::asio::generic::stream_protocol::endpoint& endpoint, bool tcp);
    void charge_buffers();

    boost::asio::generic::stream_protocol::socket socket_;
    ReplyReader reader_;
    std::unique_ptr<char[]> read_buffer_;  // a socket per call: not zeroed, only read into
    std::vector<const char*> argv_;        // reused between commands
    std::vector<std::size_t> argv_lengths_;
    std::size_t command_bytes_ = 0;                     // the formatted command, while it is sent
    util::MemoryCharge buffers_;                        // read_buffer_, the command and the reader's
    std::chrono::steady_clock::time_point last_heard_;  // connected, or last reply read
    bool answered_ = false;
};

}  // namespace quillmarsh::redis
