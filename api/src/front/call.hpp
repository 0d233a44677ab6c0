#pragma once
// One routed unary call, from its request headers to its answer, as one coroutine on the worker
// it was placed on: it waits for the complete request, runs the operation raced against the
// client's deadline, and hands the answer back to the connection's dispatcher. The dispatcher, on
// the connection's worker, talks to it only through hand_over() and cancel(), which post to the
// call's worker and keep the call alive until they have run there.

#include "front/call_answer.hpp"
#include "front/idle_memory.hpp"
#include "front/unary_handler.hpp"
#include "front/workers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quillmarsh::api::front {

class StreamDispatcher;

class Call : public std::enable_shared_from_this<Call> {
public:
    // `timeout` counts from now: the request headers have just arrived.
    Call(std::int32_t stream_id, std::optional<std::chrono::nanoseconds> timeout, CallPlace place);

    // Spawns the call's coroutine on its worker.
    static void start(std::shared_ptr<Call> call, std::shared_ptr<StreamDispatcher> dispatcher);

    // The request is complete: the handler holds the decoded request, `metadata` the headers and trailers.
    void hand_over(std::unique_ptr<UnaryHandler> handler, CallMetadata metadata);

    // The call's stream is answered by the dispatcher or gone: ends the coroutine and cancels the
    // operation's work at once (terminal cancellation).
    void cancel();

private:
    static boost::asio::awaitable<void> serve(std::shared_ptr<Call> call, std::shared_ptr<StreamDispatcher> dispatcher);
    static boost::asio::awaitable<UnaryOutcome> operation_outcome(std::shared_ptr<Call> call);
    static boost::asio::awaitable<HeadersOnlyAnswer> client_deadline(std::shared_ptr<Call> call);
    static boost::asio::awaitable<void> deliver(std::shared_ptr<StreamDispatcher> dispatcher, std::int32_t stream_id,
                                                CallAnswer answer);

    CallInFlight in_flight_;
    std::int32_t stream_id_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    CallPlace place_;
    bool beside_connection_ = false;  // on the connection's worker: no post needed either way
    boost::asio::cancellation_signal cancel_;
    // Touched on the call's worker only.
    boost::asio::steady_timer request_arrived_;  // never expires: cancelled by hand_over()
    std::unique_ptr<UnaryHandler> handler_;
    CallMetadata metadata_;
};

}  // namespace quillmarsh::api::front
