#include "server/connection.hpp"

#include "server/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <tuple>

namespace quillmarsh::api::server {

namespace {

constexpr std::size_t read_chunk_bytes = 16 * 1024;  // one default-sized frame
// A write buffer that once held a large batch is not kept while the connection waits for output.
constexpr std::size_t kept_write_buffer_bytes = 64 * 1024;

// Each worker reads into a buffer of its own: what is read is taken in (copied where it is kept)
// before the worker moves on, so an idle connection holds no read buffer.
std::span<std::uint8_t> worker_read_buffer()
{
    thread_local std::array<std::uint8_t, read_chunk_bytes> buffer;
    return buffer;
}
// Output is gathered into one write up to about this size; a larger response goes out in
// several writes, each waiting for the socket to take the previous one.
constexpr std::size_t write_batch_bytes = 256 * 1024;

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

Connection::Connection(boost::asio::ip::tcp::socket socket, ConnectionTicket ticket)
    : socket_(std::move(socket)), ticket_(std::move(ticket)),
      writer_wakeup_(socket_.get_executor(), boost::asio::steady_timer::time_point::max()),
      write_done_(socket_.get_executor(), boost::asio::steady_timer::time_point::max()),
      watch_timer_(socket_.get_executor())
{
    // Reads are tried at once and waited for only when nothing is there (read_loop).
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
}

void Connection::serve(boost::asio::ip::tcp::socket socket, ConnectionTicket ticket, rpc::CallPlacement place_call,
                       std::shared_ptr<const rpc::Router> router, const ConnectionShares& shares)
{
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(ticket));
    const auto executor = connection->socket_.get_executor();
    // An answer handed to the session is the connection's from now: counted before the call's
    // working memory lets go of it.
    auto output_ready = [weak = std::weak_ptr<Connection>(connection)] {
        if (const auto self = weak.lock()) {
            if (self->held_share_ && !self->closed_) {
                self->report_holding();
            }
            self->wake_writer();
        }
    };
    connection->held_share_ = shares.holdings->join(executor, connection);
    connection->run_slot_line_ = shares.run_slots->join(executor, connection);
    connection->dispatcher_ = std::make_shared<rpc::Dispatcher>(
        executor, std::move(place_call), std::move(router), std::move(output_ready),
        rpc::ConnectionBudgets{.answer_bytes = limits::pending_answer_bytes_per_connection,
                               .process = connection->held_share_,
                               .run_slots = connection->run_slot_line_,
                               .memory = shares.memory,
                               .limits = shares.limits},
        shares.tallies);
    connection->events_ = shares.events;
    connection->timeouts_ = shares.timeouts;
    if (shares.open) {
        shares.open->add(connection, executor);
    }
    boost::asio::co_spawn(executor, run(std::move(connection)), boost::asio::detached);
}

void Connection::reclaim() { close(); }

void Connection::drain()
{
    if (closed_) {
        return;
    }
    dispatcher_->drain();
    wake_writer();
    boost::asio::co_spawn(socket_.get_executor(), finish_drain_after_grace(weak_from_this(), timeouts_.goaway_grace),
                          boost::asio::detached);
}

// A peer that has not answered the drain's PING within the grace gets the final GOAWAY anyway.
boost::asio::awaitable<void> Connection::finish_drain_after_grace(std::weak_ptr<Connection> weak,
                                                                  std::chrono::milliseconds grace_time)
{
    boost::asio::steady_timer grace(co_await boost::asio::this_coro::executor, grace_time);
    co_await grace.async_wait(use_tuple);
    if (const auto self = weak.lock(); self && !self->closed_) {
        self->dispatcher_->finish_drain();
        self->wake_writer();
    }
}

// Each may leave a call waiting for the account: the holdings learn it with what is held.
// (Closed, the dispatcher gives them back.)
void Connection::run_slot_granted()
{
    dispatcher_->run_slot_granted();
    if (!closed_) {
        report_holding();
    }
}

void Connection::reserve_granted()
{
    dispatcher_->reserve_granted();
    if (!closed_) {
        report_holding();
    }
}

void Connection::resume()
{
    if (closed_) {
        return;
    }
    dispatcher_->resume();
    report_holding();
    wake_writer();
}

// Progress is what a connection that is being served shows: what it holds goes down, or it holds
// nothing, or a request came to an end while no answer waits for the peer.
void Connection::report_holding()
{
    const Holding held{.request_bytes = dispatcher_->held_request_bytes(),
                       .answer_bytes = dispatcher_->pending_answer_bytes() + (writing_ ? write_buffer_.size() : 0)};
    const std::uint64_t taken = dispatcher_->requests_taken();
    const bool progressed =
        held.total() < held_reported_ || (taken != requests_taken_reported_ && held.answer_bytes == 0);
    held_share_->report(held, progressed, dispatcher_->waiting_for_process_budget(), std::chrono::steady_clock::now());
    if ((held.answer_bytes > 0) != answers_unread_reported_) {
        answers_unread_reported_ = held.answer_bytes > 0;
        run_slot_line_->answers_unread(answers_unread_reported_);
    }
    held_reported_ = held.total();
    requests_taken_reported_ = taken;
}

boost::asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self)
{
    using namespace boost::asio::experimental::awaitable_operators;
    try {
        // A loop that throws cancels the others.
        co_await (read_loop(self) && write_loop(self) && watch(self));
    } catch (...) {
        // Whatever ended the loops, the connection ends with them.
    }
    self->close();
}

boost::asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self)
{
    while (!self->closed_ && self->dispatcher_->wants_read()) {
        // Backpressure: while the peer is not taking what we already have for it, read no more.
        if (self->writing_ && self->dispatcher_->wants_write()) {
            co_await self->write_done_.async_wait(use_tuple);
            continue;
        }
        // Read what is there; when nothing is, wait until something is without holding a buffer.
        const std::span<std::uint8_t> buffer = worker_read_buffer();
        boost::system::error_code error;
        const std::size_t count = self->socket_.read_some(boost::asio::buffer(buffer.data(), buffer.size()), error);
        if (error == boost::asio::error::would_block) {
            std::tie(error) = co_await self->socket_.async_wait(boost::asio::socket_base::wait_read, use_tuple);
            if (self->closed_) {
                co_return;
            }
            if (!error) {
                continue;
            }
        }
        if (error) {
            // The peer is gone (or reset the connection): every call on it is cancelled.
            self->close();
            co_return;
        }
        self->dispatcher_->receive(buffer.first(count));
        self->report_holding();
        if (self->dispatcher_->broken()) {
            self->close();  // not HTTP/2: dropped without a word
            co_return;
        }
        self->wake_writer();
    }
    self->wake_writer();
}

boost::asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self)
{
    while (!self->closed_) {
        self->write_buffer_.clear();
        self->dispatcher_->drain_output(self->write_buffer_, write_batch_bytes);
        self->writing_ = !self->write_buffer_.empty();
        self->report_holding();
        if (self->dispatcher_->broken()) {
            self->close();
            co_return;
        }
        if (self->write_buffer_.empty()) {
            if (!self->dispatcher_->wants_read() && !self->dispatcher_->wants_write()) {
                co_await linger_then_close(self);  // GOAWAY sent, or both sides are done
                co_return;
            }
            if (self->write_buffer_.capacity() > kept_write_buffer_bytes) {
                std::vector<std::uint8_t>().swap(self->write_buffer_);
            }
            co_await self->writer_wakeup_.async_wait(use_tuple);
            continue;
        }
        self->last_socket_progress_ = std::chrono::steady_clock::now();
        std::size_t written = 0;
        boost::system::error_code error;
        while (!error && written < self->write_buffer_.size()) {
            std::size_t count = 0;
            std::tie(error, count) = co_await self->socket_.async_write_some(
                boost::asio::buffer(self->write_buffer_.data() + written, self->write_buffer_.size() - written),
                use_tuple);
            written += count;
            self->last_socket_progress_ = std::chrono::steady_clock::now();
        }
        self->writing_ = false;
        self->report_holding();
        self->write_done_.cancel();
        if (error) {
            self->close();
            co_return;
        }
    }
}

// Everything is written: the connection half-closes and reads (and drops) what the peer still
// sends until it closes too, within the GOAWAY grace. Closing with bytes unread (a late
// WINDOW_UPDATE, a PING's ACK) would send a reset, on which the peer may drop the end of the
// answers it has not read yet.
boost::asio::awaitable<void> Connection::linger_then_close(std::shared_ptr<Connection> self)
{
    boost::system::error_code ignored;
    self->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    boost::asio::steady_timer grace(self->socket_.get_executor(), self->timeouts_.goaway_grace);
    grace.async_wait([weak = std::weak_ptr<Connection>(self)](const boost::system::error_code& error) {
        if (const auto connection = weak.lock(); !error && connection && !connection->closed_) {
            boost::system::error_code not_cancelled;
            connection->socket_.cancel(not_cancelled);
        }
    });
    std::array<std::uint8_t, 4096> dropped{};
    for (boost::system::error_code error; !error && !self->closed_;) {
        std::tie(error, std::ignore) = co_await self->socket_.async_read_some(boost::asio::buffer(dropped), use_tuple);
    }
    grace.cancel();
    self->close();
}

boost::asio::awaitable<void> Connection::watch(std::shared_ptr<Connection> self)
{
    while (!self->closed_) {
        const auto now = WatchClock::now();
        const WatchDecision decision = judge_connection(self->watched(now), now, self->timeouts_);
        switch (decision.verdict) {
            case WatchVerdict::Fine: self->watch_timer_.expires_at(decision.next_look); break;
            case WatchVerdict::PrefaceLate:
            case WatchVerdict::Idle:
                count(*self->events_, decision.verdict == WatchVerdict::Idle ? &ConnectionEvents::idle_timeouts
                                                                             : &ConnectionEvents::preface_timeouts);
                self->dispatcher_->go_away();
                self->wake_writer();
                self->watch_timer_.expires_after(self->timeouts_.goaway_grace);
                co_await self->watch_timer_.async_wait(use_tuple);
                self->close();
                co_return;
            case WatchVerdict::OutputStalled:
                count(*self->events_, &ConnectionEvents::write_stalls);
                self->close();
                co_return;
        }
        co_await self->watch_timer_.async_wait(use_tuple);
    }
}

WatchedConnection Connection::watched(WatchClock::time_point now)
{
    const std::size_t waiting = dispatcher_->pending_answer_bytes();
    return WatchedConnection{.accepted_at = accepted_at_,
                             .settings_received = dispatcher_->peer_settings_received(),
                             .open_streams = dispatcher_->open_streams(),
                             .last_stream_activity = dispatcher_->last_stream_activity(),
                             .writing = writing_,
                             .last_socket_progress = last_socket_progress_,
                             .answer_bytes_waiting = waiting,
                             .answers_drained_at = answer_drain_.observe(waiting, now)};
}

void Connection::wake_writer() { writer_wakeup_.cancel(); }

void Connection::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    writer_wakeup_.cancel();
    write_done_.cancel();
    watch_timer_.cancel();
    dispatcher_->close();
    held_share_->report({}, true, false, std::chrono::steady_clock::now());
}

}  // namespace quillmarsh::api::server
