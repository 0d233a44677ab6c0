#include "rpc/call.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <exception>
#include <tuple>
#include <utility>

namespace quillmarsh::api::rpc {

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

// Of the branches' ends, in the order they came, the first that answered.
template <typename Ended, std::size_t... Index>
std::optional<Answer> earliest_answer(Ended& ended, std::index_sequence<Index...>)
{
    const std::array<const std::exception_ptr*, sizeof...(Index)> failures{&std::get<1 + 2 * Index>(ended)...};
    const std::array<std::optional<Answer>*, sizeof...(Index)> answers{&std::get<2 + 2 * Index>(ended)...};
    for (const std::size_t index : std::get<0>(ended)) {
        if (!*failures[index] && *answers[index]) {
            return std::move(*answers[index]);
        }
    }
    return std::nullopt;
}

// The first branch to answer wins and the others are cancelled. A branch that loses ends without
// throwing: an exception per call, on the losing side of every race, was a measurable part of a
// small call's CPU.
template <typename... Branches>
asio::awaitable<std::optional<Answer>> first_answer(Branches... branches)
{
    const auto executor = co_await asio::this_coro::executor;
    auto ended = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, std::move(branches), asio::deferred)...)
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return earliest_answer(ended, std::index_sequence_for<Branches...>{});
}

}  // namespace

// The call's working memory comes to what the answer's bytes take: what the operation kept
// charged is gone with it. Should the answer not fit the account, the call fails like any other
// charge, and the bytes go.
void Call::charge_answer(Call& call, Answer& answer)
{
    if (!call.memory_) {
        return;
    }
    try {
        call.memory_->resize(call.memory_->held(), answer.body.capacity());
    } catch (const util::MemoryExhausted& error) {
        answer = Answer::failure(Status{StatusCode::ResourceExhausted, error.what()});
        call.memory_->release(call.memory_->held());
    }
}

Call::Call(std::int32_t stream_id, std::optional<std::chrono::nanoseconds> timeout, CallPlace place)
    : stream_id_(stream_id), deadline_(deadline_after(timeout)), place_(std::move(place)),
      request_arrived_(place_.executor(), asio::steady_timer::time_point::max()),
      memory_failed_(place_.executor(), asio::steady_timer::time_point::max())
{}

void Call::start(std::shared_ptr<Call> call, std::shared_ptr<AnswerSink> sink)
{
    const auto executor = call->place_.executor();
    auto slot = call->cancel_.slot();
    asio::co_spawn(executor, serve(std::move(call), std::move(sink)),
                   asio::bind_cancellation_slot(slot, asio::detached));
}

// Runs at once when the call lives on the connection's worker, posted there otherwise.
void Call::hand_over(std::unique_ptr<UnaryHandler> handler, CallMetadata metadata,
                     std::shared_ptr<util::CallMemory> memory)
{
    // The account may fail the call from any thread, under another call's charge: only post.
    memory->on_failure([weak = weak_from_this(), executor = place_.executor()] {
        asio::post(executor, [weak] {
            if (const auto call = weak.lock()) {
                call->memory_failed_.cancel();
            }
        });
    });
    asio::dispatch(place_.executor(), [call = shared_from_this(), handler = std::move(handler),
                                       metadata = std::move(metadata), memory = std::move(memory)]() mutable {
        call->handler_ = std::move(handler);
        call->metadata_ = std::move(metadata);
        call->memory_ = std::move(memory);
        call->request_arrived_.cancel();
    });
}

void Call::cancel()
{
    // Posted, never run inline: the caller may be walking its streams. The handler keeps the call alive.
    asio::post(place_.executor(),
               [call = shared_from_this()] { call->cancel_.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> Call::serve(std::shared_ptr<Call> call, std::shared_ptr<AnswerSink> sink)
{
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    std::optional<Answer> first;
    if (call->deadline_) {
        first = co_await first_answer(operation_answer(call), memory_failure(call), client_deadline(call));
    } else {
        first = co_await first_answer(operation_answer(call), memory_failure(call));
    }
    if (!first) {
        co_return;  // cancelled as a whole: the stream is answered already or gone
    }
    Answer answer = std::move(*first);
    // What the operation built is gone with it; the encoded answer is the call's until the
    // connection holds it, and counts as the connection's from the moment it is delivered.
    charge_answer(*call, answer);
    // To the connection's executor, at once when it is this worker. The sink drops an answer for
    // a stream that is already answered or gone.
    const auto connection_executor = sink->executor();
    asio::dispatch(connection_executor, [sink = std::move(sink), stream_id = call->stream_id_,
                                         answer = std::move(answer), memory = std::move(call->memory_)]() mutable {
        sink->deliver(stream_id, std::move(answer));
        memory.reset();
    });
}

Call::Branch Call::operation_answer(std::shared_ptr<Call> call)
{
    if (!call->handler_) {
        co_await call->request_arrived_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!call->handler_) {
            co_return std::nullopt;  // cancelled while receiving
        }
    }
    // Never throws: a failure of the operation is its answer.
    try {
        co_return co_await call->handler_->invoke(std::move(call->metadata_), call->memory_);
    } catch (const util::MemoryExhausted& error) {
        co_return Answer::failure(Status{StatusCode::ResourceExhausted, error.what()});
    } catch (const std::exception& error) {
        co_return Answer::failure(Status{StatusCode::Unknown, error.what()});
    } catch (...) {
        co_return Answer::failure(Status{StatusCode::Unknown, "unknown error"});
    }
}

// Wins the race only when the account fails the call: status 8 at once, and the operation, which
// holds the memory, is cancelled by the race.
Call::Branch Call::memory_failure(std::shared_ptr<Call> call)
{
    co_await call->memory_failed_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!call->memory_ || !call->memory_->failed()) {
        co_return std::nullopt;  // the race ended otherwise
    }
    co_return Answer::failure(Status{StatusCode::ResourceExhausted, call->memory_->failure()});
}

Call::Branch Call::client_deadline(std::shared_ptr<Call> call)
{
    asio::steady_timer timer(call->place_.executor(), *call->deadline_);
    const auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) {
        co_return std::nullopt;
    }
    co_return Answer::failure(Status{StatusCode::Cancelled, "Timeout expired"});
}

}  // namespace quillmarsh::api::rpc
