#pragma once
// One routed unary call, from its request headers to its answer, as one coroutine on the worker
// it was placed on: it waits for the complete request, runs the operation raced against the
// client's deadline, and hands the answer to its sink on the connection's executor. The
// connection's side talks to it only through hand_over() and cancel(), which run on the call's
// worker and keep the call alive until they have.

#include "rpc/answer.hpp"
#include "rpc/answer_sink.hpp"
#include "rpc/call_place.hpp"
#include "rpc/router.hpp"

#include "quillmarsh/util/memory_account.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quillmarsh::api::rpc {

class Call : public std::enable_shared_from_this<Call> {
public:
    // `timeout` counts from now: the request headers have just arrived.
    Call(std::int32_t stream_id, std::optional<std::chrono::nanoseconds> timeout, CallPlace place);

    // Spawns the call's coroutine on its worker; its answer goes to `sink`. Only the coroutine
    // holds the sink, so the connection that owns the call is never kept alive by it.
    static void start(std::shared_ptr<Call> call, std::shared_ptr<AnswerSink> sink);

    // The request is complete: the handler holds the decoded request, `metadata` the headers and
    // trailers. `memory` is the call's working memory: when the account fails it, the call is
    // answered at once with status 8 and its operation cancelled.
    void hand_over(std::unique_ptr<UnaryHandler> handler, CallMetadata metadata,
                   std::shared_ptr<util::CallMemory> memory);

    // The call's stream is answered already or gone: ends the coroutine and cancels the
    // operation's work at once (terminal cancellation).
    void cancel();

private:
    static boost::asio::awaitable<void> serve(std::shared_ptr<Call> call, std::shared_ptr<AnswerSink> sink);
    // Each branch of a call's race ends with its answer, or with none when it was cancelled or its
    // event did not come; the first to answer wins and the others are cancelled.
    using Branch = boost::asio::awaitable<std::optional<Answer>>;
    static Branch operation_answer(std::shared_ptr<Call> call);
    static Branch client_deadline(std::shared_ptr<Call> call);
    static Branch memory_failure(std::shared_ptr<Call> call);
    static void charge_answer(Call& call, Answer& answer);

    std::int32_t stream_id_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    CallPlace place_;
    boost::asio::cancellation_signal cancel_;
    // Touched on the call's worker only.
    boost::asio::steady_timer request_arrived_;  // never expires: cancelled by hand_over()
    boost::asio::steady_timer memory_failed_;    // never expires: cancelled when the account fails the call
    std::unique_ptr<UnaryHandler> handler_;
    CallMetadata metadata_;
    std::shared_ptr<util::CallMemory> memory_;
};

}  // namespace quillmarsh::api::rpc
