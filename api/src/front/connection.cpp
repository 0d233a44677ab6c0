#include "front/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <exception>

namespace quillmarsh::api::front {

namespace {

constexpr std::size_t read_chunk_bytes = 16 * 1024;  // one default-sized frame; kept small for idle connections
// Output is gathered into one write up to about this size; a larger response goes out in
// several writes, each waiting for the socket to take the previous one.
constexpr std::size_t write_batch_bytes = 256 * 1024;

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A step of the request side that throws (a router or decoder failing unexpectedly) fails that call
// alone, not the connection.
template <typename Step>
std::optional<Refusal> guarded_step(Step&& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        return Refusal{Status{StatusCode::Internal, e.what()}, {}};
    }
}

}  // namespace

Connection::Connection(boost::asio::ip::tcp::socket socket, boost::asio::io_context::executor_type pool,
                       std::shared_ptr<const Router> router)
    : socket_(std::move(socket)),
      pool_(std::move(pool)),
      router_(std::move(router)),
      session_(*this),
      read_buffer_(read_chunk_bytes),
      writer_wakeup_(socket_.get_executor(), boost::asio::steady_timer::time_point::max()),
      write_done_(socket_.get_executor(), boost::asio::steady_timer::time_point::max()) {}

void Connection::serve(boost::asio::ip::tcp::socket socket, boost::asio::io_context::executor_type pool,
                       std::shared_ptr<const Router> router) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(pool), std::move(router));
    const auto strand = connection->socket_.get_executor();
    boost::asio::co_spawn(strand, read_loop(connection), boost::asio::detached);
    boost::asio::co_spawn(strand, write_loop(connection), boost::asio::detached);
}

boost::asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
    while (!self->closed_ && self->session_.wants_read()) {
        // Backpressure: while the peer is not taking what we already have for it, read no more.
        if (self->writing_ && self->session_.wants_write()) {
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
        if (self->session_.receive({self->read_buffer_.data(), count}) == Http2Session::Received::Close) {
            self->close();
            co_return;
        }
        self->wake_writer();
    }
    self->wake_writer();
}

boost::asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
    while (!self->closed_) {
        self->write_buffer_.clear();
        if (!self->session_.drain_output(self->write_buffer_, write_batch_bytes)) {
            self->close();
            co_return;
        }
        if (self->write_buffer_.empty()) {
            if (!self->session_.wants_read() && !self->session_.wants_write()) {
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
    for (auto& [stream_id, call] : calls_) {
        call->finish();
    }
    calls_.clear();
}

void Connection::on_request_begin(std::int32_t stream_id) {
    calls_[stream_id] = std::make_shared<Call>(stream_id, socket_.get_executor());
}

Call* Connection::receiving_call(std::int32_t stream_id) {
    const auto found = calls_.find(stream_id);
    if (found == calls_.end() || found->second->phase() != Call::Phase::Receiving) {
        return nullptr;
    }
    return found->second.get();
}

void Connection::on_request_header(std::int32_t stream_id, std::string_view name, std::string_view value) {
    if (Call* call = receiving_call(stream_id)) {
        call->request().add_header(name, value);
    }
}

void Connection::on_request_headers_end(std::int32_t stream_id) {
    Call* call = receiving_call(stream_id);
    if (!call) {
        return;
    }
    if (auto refusal = guarded_step([&] { return call->request().headers_complete(*router_); })) {
        refuse(*call, *refusal);
        return;
    }
    if (call->request().timeout()) {
        start_deadline(calls_.at(stream_id));
    }
}

void Connection::on_request_data(std::int32_t stream_id, std::span<const std::uint8_t> bytes) {
    if (Call* call = receiving_call(stream_id)) {
        if (auto refusal = guarded_step([&] { return call->request().add_body(bytes); })) {
            refuse(*call, *refusal);
        }
    }
}

void Connection::on_request_end(std::int32_t stream_id) {
    Call* call = receiving_call(stream_id);
    if (!call) {
        return;
    }
    if (auto refusal = call->request().end_of_body()) {
        refuse(*call, *refusal);
        return;
    }
    start_operation(calls_.at(stream_id));
}

void Connection::on_stream_closed(std::int32_t stream_id) {
    const auto found = calls_.find(stream_id);
    if (found == calls_.end()) {
        return;
    }
    // Answered, or reset by the client: a running operation is cancelled.
    found->second->finish();
    calls_.erase(found);
}

void Connection::refuse(Call& call, const Refusal& refusal) {
    call.finish();
    session_.answer_headers_only(call.stream_id(), refusal.status, refusal.headers);
    wake_writer();
}

void Connection::start_deadline(const std::shared_ptr<Call>& call) {
    call->deadline().expires_after(*call->request().timeout());
    call->deadline().async_wait([self = shared_from_this(), call](const boost::system::error_code& error) {
        if (!error) {
            self->deadline_passed(call);
        }
    });
}

void Connection::deadline_passed(const std::shared_ptr<Call>& call) {
    if (closed_ || call->phase() == Call::Phase::Answered) {
        return;
    }
    refuse(*call, Refusal{Status{StatusCode::Cancelled, "Timeout expired"}, {}});
}

void Connection::start_operation(const std::shared_ptr<Call>& call) {
    auto strand = socket_.get_executor();
    call->start(pool_, [self = shared_from_this(), call, strand](std::exception_ptr error, UnaryOutcome outcome) {
        boost::asio::post(strand, [self, call, error, outcome = std::move(outcome)]() mutable {
            self->operation_done(call, error, std::move(outcome));
        });
    });
}

void Connection::operation_done(const std::shared_ptr<Call>& call, std::exception_ptr error, UnaryOutcome outcome) {
    call->task_ended();
    if (closed_ || call->phase() != Call::Phase::Running) {
        return;  // answered already (deadline) or the stream is gone: the result is dropped
    }
    call->finish();
    if (error) {
        session_.answer_headers_only(call->stream_id(), Status{StatusCode::Unknown, describe(error)}, {});
    } else if (outcome.status.code == StatusCode::Ok) {
        session_.answer_message(call->stream_id(), outcome.message);
    } else if (outcome.status_in_trailers) {
        session_.answer_in_trailers(call->stream_id(), std::move(outcome.status));
    } else {
        session_.answer_headers_only(call->stream_id(), outcome.status, {});
    }
    wake_writer();
}

}  // namespace quillmarsh::api::front
