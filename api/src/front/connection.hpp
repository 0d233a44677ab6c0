#pragma once
// One accepted TCP connection served as HTTP/2: a reader and a writer on the connection's strand
// around the stream dispatcher. The two end together: when either fails or finishes the
// connection, the socket closes and every call on it is cancelled.

#include "front/stream_dispatcher.hpp"
#include "front/unary_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace quillmarsh::api::front {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `socket` must have been opened on a strand of `pool`.
    explicit Connection(boost::asio::ip::tcp::socket socket);

    // Starts serving; the connection keeps itself alive until it closes.
    static void serve(boost::asio::ip::tcp::socket socket, boost::asio::io_context::executor_type pool,
                      std::shared_ptr<const Router> router);

private:
    // Named coroutines rather than lambdas: GCC 12 miscompiles capturing lambda coroutines.
    static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);

    void wake_writer();
    void close();

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<StreamDispatcher> dispatcher_;
    std::vector<std::uint8_t> read_buffer_;
    std::vector<std::uint8_t> write_buffer_;
    boost::asio::steady_timer writer_wakeup_;  // never expires: cancelled to wake the writer
    boost::asio::steady_timer write_done_;     // never expires: cancelled when a write completes
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace quillmarsh::api::front
