#pragma once
// One socket to the Redis server (TCP or unix stream) with its reply reader: sends one command and
// reads its one reply. It never reconnects (StoreConnection does, over a new socket) and knows
// nothing of what the replies mean.

#include "quillmarsh/redis/redis_connection_slot.hpp"
#include "quillmarsh/redis/reply.hpp"
#include "quillmarsh/redis/store_client.hpp"
#include "reply_reader.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::redis {

class StoreSocket {
public:
    explicit StoreSocket(boost::asio::any_io_executor executor);

    // Connects to the endpoint, trying each address of a host name in turn; throws
    // boost::system::system_error with the last failure.
    boost::asio::awaitable<void> connect(const StoreClient& client);

    // Writes the command and reads exactly one reply; throws system_error for socket failures and
    // StoreError for an unreadable reply.
    boost::asio::awaitable<Reply> exchange(const std::vector<std::string>& args);

    // False once the socket is closed, or the server has closed its side or sent something unasked.
    // Looks at the socket (a syscall) only when the connection has been quiet for a moment.
    bool still_open();
    void close() noexcept;

    // Ends the connection without waiting; the slot goes back once Redis has seen the end
    // (closing_hand_back.hpp).
    void close_and_hand_back(RedisConnectionSlot slot) noexcept;

private:
    boost::asio::awaitable<void> connect_tcp(const TcpEndpoint& endpoint);

    boost::asio::generic::stream_protocol::socket socket_;
    ReplyReader reader_;
    std::unique_ptr<char[]> read_buffer_;               // a socket per call: not zeroed, only read into
    std::chrono::steady_clock::time_point last_heard_;  // connected, or last reply read
    std::vector<const char*> argv_;                     // reused between commands
    std::vector<std::size_t> argv_lengths_;
};

}  // namespace quillmarsh::redis
