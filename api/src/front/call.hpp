#pragma once
// One unary call (HTTP/2 stream) on a connection: its request, its deadline and the task that
// runs its operation on a strand of its own. Touched only on the connection's strand, except for
// the cancellation signal, which belongs to the task's strand.

#include "front/call_request.hpp"
#include "front/idle_memory.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace quillmarsh::api::front {

class Call : public std::enable_shared_from_this<Call> {
public:
    enum class Phase {
        Receiving,  // request headers or body still arriving
        Running,    // the operation's task is running
        Answered,   // an answer has been handed to the session, or the stream is gone
    };

    using TaskDone = std::function<void(std::exception_ptr, UnaryOutcome)>;

    Call(std::int32_t stream_id, const boost::asio::any_io_executor& connection_strand);

    std::int32_t stream_id() const { return stream_id_; }
    Phase phase() const { return phase_; }
    CallRequest& request() { return request_; }
    boost::asio::steady_timer& deadline() { return deadline_; }

    // Starts the operation on a new strand of `pool`; `done` is called on that strand.
    void start(const boost::asio::io_context::executor_type& pool, TaskDone done);

    // The call is answered (or its stream is gone): stops the deadline and cancels the operation's
    // work at once (terminal cancellation on the task's own strand).
    void finish();

    // The operation's task has ended by itself: nothing left to cancel.
    void task_ended() { task_running_ = false; }

private:
    CallInFlight in_flight_;
    std::int32_t stream_id_;
    Phase phase_ = Phase::Receiving;
    CallRequest request_;
    boost::asio::steady_timer deadline_;
    std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> task_strand_;
    boost::asio::cancellation_signal cancel_;
    bool task_running_ = false;
};

}  // namespace quillmarsh::api::front
