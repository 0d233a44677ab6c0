#include "front/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>


namespace quillmarsh::api::front {

namespace {

constexpr std::size_t read_chunk_bytes = 16 * 1024;  // one default-sized frame; kept small for idle connections
// Output is gathered into one write up to about this size; a larger response goes out in
// several writes, each waiting for the socket to take the previous one.
constexpr std::size_t write_batch_bytes = 256 * 1024;

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

Connection::Connection(boost::asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      read_buffer_(read_chunk_bytes),
      writer_wakeup_(socket_.get_executor(), boost::asio::steady_timer::time_point::max()),
      write_done_(socket_.get_executor(), boost::asio::steady_timer::time_point::max()) {}

void Connection::serve(boost::asio::ip::tcp::socket socket, boost::asio::io_context::executor_type pool,
                       std::shared_ptr<const Router> router) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    const auto strand = connection->socket_.get_executor();
    connection->dispatcher_ = std::make_shared<StreamDispatcher>(
        strand, std::move(pool), std::move(router), [weak = std::weak_ptr<Connection>(connection)] {
            if (const auto self = weak.lock()) {
                self->wake_writer();
            }
        });
    boost::asio::co_spawn(strand, run(std::move(connection)), boost::asio::detached);
}

boost::asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    using namespace boost::asio::experimental::awaitable_operators;
    try {
        // A loop that throws cancels the other one.
        co_await (read_loop(self) && write_loop(self));
    } catch (...) {
        // Whatever ended the loops, the connection ends with them.
    }
    self->close();
}

boost::asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
    while (!self->closed_ && self->dispatcher_->wants_read()) {
        // Backpressure: while the peer is not taking what we already have for it, read no more.
        if (self->writing_ && self->dispatcher_->wants_write()) {
            co_await self->write_done_.async_wait(use_tuple);
            continue;
        }
        auto [error, count] = co_await self->socket_.async_read_some(boost::asio::buffer(self->read_buffer_), use_tuple);
        if (self->closed_) {
            co_return;
        }
        if (error) {
            // The peer is gone (or reset the connection): every call on it is cancelled.
            self->close();
            co_return;
        }
        self->dispatcher_->receive({self->read_buffer_.data(), count});
        if (self->dispatcher_->broken()) {
            self->close();  // not HTTP/2: dropped without a word
            co_return;
        }
        self->wake_writer();
    }
    self->wake_writer();
}

boost::asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
    while (!self->closed_) {
        self->write_buffer_.clear();
        self->dispatcher_->drain_output(self->write_buffer_, write_batch_bytes);
        if (self->dispatcher_->broken()) {
            self->close();
            co_return;
        }
        if (self->write_buffer_.empty()) {
            if (!self->dispatcher_->wants_read() && !self->dispatcher_->wants_write()) {
                self->close();  // GOAWAY sent, or both sides are done
                co_return;
            }
            co_await self->writer_wakeup_.async_wait(use_tuple);
            continue;
        }
        self->writing_ = true;
        auto [error, written] = co_await boost::asio::async_write(
            self->socket_, boost::asio::buffer(self->write_buffer_), use_tuple);
        self->writing_ = false;
        self->write_done_.cancel();
        if (error) {
            self->close();
            co_return;
        }
    }
}

void Connection::wake_writer() { writer_wakeup_.cancel(); }

void Connection::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    writer_wakeup_.cancel();
    write_done_.cancel();
    dispatcher_->close();
}

}  // namespace quillmarsh::api::front
