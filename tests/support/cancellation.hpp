#pragma once
// Cancelling a coroutine as the front cancels a call (a client reset, a deadline, a dropped
// connection): terminal cancellation while it waits, then the way it ended.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <iosfwd>

namespace qm_test {

enum class Ending {
    Aborted,       // with boost::asio::error::operation_aborted, as a cancelled operation must
    Returned,      // normally, although cancelled
    Failed,        // with another exception
    BeforeCancel,  // it never waited: it had ended before it could be cancelled
    StillRunning,  // not within the guard against a hang
};

std::ostream& operator<<(std::ostream& out, Ending ending);

// A coroutine started on `io` with a cancellation signal of its own.
template <typename T>
class Cancellable {
public:
    Cancellable(boost::asio::io_context& io, boost::asio::awaitable<T> coroutine)
        : result_(boost::asio::co_spawn(io, std::move(coroutine),
                                        boost::asio::bind_cancellation_slot(signal_.slot(), boost::asio::use_future)))
    {}

    void cancel() { signal_.emit(boost::asio::cancellation_type::terminal); }

    bool ended() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // How it ended; asks once, after it has ended.
    Ending ending()
    {
        try {
            result_.get();
            return Ending::Returned;
        } catch (const boost::system::system_error& failure) {
            return failure.code() == boost::asio::error::operation_aborted ? Ending::Aborted : Ending::Failed;
        } catch (...) {
            return Ending::Failed;
        }
    }

private:
    boost::asio::cancellation_signal signal_;  // before result_: the coroutine is bound to it
    std::future<T> result_;
};

// Starts `coroutine` on a context of its own, runs it until `reached()` holds (asked between
// handlers), cancels it, and runs the context until its work is done: the coroutine and whatever
// it left behind (a clean-up of its own). The guards against a hang are not speed checks.
template <typename T>
Ending cancel_when(boost::asio::awaitable<T> coroutine, const std::function<bool()>& reached)
{
    boost::asio::io_context io;
    Cancellable<T> call(io, std::move(coroutine));
    io.poll();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!call.ended() && !reached() && std::chrono::steady_clock::now() < guard) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
    if (call.ended()) {
        return Ending::BeforeCancel;
    }
    call.cancel();
    io.restart();
    io.run_for(std::chrono::seconds(20));
    return call.ended() ? call.ending() : Ending::StillRunning;
}

// For cancel_when: as soon as the coroutine waits.
inline bool at_once() { return true; }
// For cancel_when: once `wait` has passed since the first question, to let the coroutine reach
// what it waits for.
std::function<bool()> after(std::chrono::milliseconds wait);

}  // namespace qm_test
