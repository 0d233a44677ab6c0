#include "front/call.hpp"

#include "front/stream_dispatcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>

namespace quillmarsh::api::front {

namespace asio = boost::asio;

namespace {

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::optional<std::chrono::nanoseconds> timeout)
{
    if (!timeout) {
        return std::nullopt;
    }
    // The longest "grpc-timeout" values pass the clock's range: they mean no deadline in practice.
    const auto now = std::chrono::steady_clock::now();
    if (*timeout >= std::chrono::steady_clock::time_point::max() - now) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
}

}  // namespace

Call::Call(std::int32_t stream_id, std::optional<std::chrono::nanoseconds> timeout, CallPlace place)
    : stream_id_(stream_id), deadline_(deadline_after(timeout)), place_(std::move(place)),
      request_arrived_(place_.executor(), asio::steady_timer::time_point::max())
{}

void Call::start(std::shared_ptr<Call> call, std::shared_ptr<StreamDispatcher> dispatcher)
{
    const auto executor = call->place_.executor();
    call->beside_connection_ = &asio::query(dispatcher->executor(), asio::execution::context) == &executor.context();
    auto slot = call->cancel_.slot();
    asio::co_spawn(executor, serve(std::move(call), std::move(dispatcher)),
                   asio::bind_cancellation_slot(slot, asio::detached));
}

void Call::hand_over(std::unique_ptr<UnaryHandler> handler, CallMetadata metadata)
{
    if (beside_connection_) {  // on the call's thread already
        handler_ = std::move(handler);
        metadata_ = std::move(metadata);
        request_arrived_.cancel();
        return;
    }
    asio::post(place_.executor(),
               [call = shared_from_this(), handler = std::move(handler), metadata = std::move(metadata)]() mutable {
                   call->handler_ = std::move(handler);
                   call->metadata_ = std::move(metadata);
                   call->request_arrived_.cancel();
               });
}

void Call::cancel()
{
    // The signal belongs to the call's worker; the posted handler keeps the call alive.
    asio::post(place_.executor(),
               [call = shared_from_this()] { call->cancel_.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> Call::serve(std::shared_ptr<Call> call, std::shared_ptr<StreamDispatcher> dispatcher)
{
    using namespace asio::experimental::awaitable_operators;
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    CallAnswer answer;
    if (call->deadline_) {
        answer = co_await (operation_outcome(call) || client_deadline(call));
    } else {
        answer = co_await operation_outcome(call);
    }
    // Back on the connection's worker to answer. Not cancelled on the way: the dispatcher drops an
    // answer for a stream that is already answered or gone.
    if (call->beside_connection_) {
        dispatcher->deliver(call->stream_id_, answer);
        co_return;
    }
    co_await asio::co_spawn(dispatcher->executor(), deliver(dispatcher, call->stream_id_, std::move(answer)),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<UnaryOutcome> Call::operation_outcome(std::shared_ptr<Call> call)
{
    if (!call->handler_) {
        co_await call->request_arrived_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!call->handler_) {
            throw boost::system::system_error(asio::error::operation_aborted);  // cancelled while receiving
        }
    }
    // Never throws: the race against the deadline waits for the first branch that succeeds.
    try {
        co_return co_await call->handler_->invoke(std::move(call->metadata_));
    } catch (const std::exception& error) {
        co_return UnaryOutcome::fail(Status{StatusCode::Unknown, error.what()});
    } catch (...) {
        co_return UnaryOutcome::fail(Status{StatusCode::Unknown, "unknown error"});
    }
}

asio::awaitable<HeadersOnlyAnswer> Call::client_deadline(std::shared_ptr<Call> call)
{
    asio::steady_timer timer(call->place_.executor(), *call->deadline_);
    co_await timer.async_wait(asio::use_awaitable);  // throws when cancelled
    co_return HeadersOnlyAnswer{Status{StatusCode::Cancelled, "Timeout expired"}, {}};
}

asio::awaitable<void> Call::deliver(std::shared_ptr<StreamDispatcher> dispatcher, std::int32_t stream_id,
                                    CallAnswer answer)
{
    dispatcher->deliver(stream_id, answer);
    co_return;
}

}  // namespace quillmarsh::api::front
