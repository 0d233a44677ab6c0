/*
 * Turns the session's stream events into calls and their answers back into session output. Events
 * from both receiving and draining pass through apply(), which picks an on() overload by event
 * type. A stream's entry holds its request while that arrives, then its call, and lasts until the
 * stream closes or the connection does. Nothing here locks, so all of it must run on the
 * connection's strand.
 */
#include "front/stream_dispatcher.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace quillmarsh::api::front {

StreamDispatcher::StreamDispatcher(boost::asio::any_io_executor connection_strand,
                                   boost::asio::io_context::executor_type pool, std::shared_ptr<const Router> router,
                                   std::function<void()> output_ready)
    : connection_strand_(std::move(connection_strand)),
      pool_(std::move(pool)),
      router_(std::move(router)),
      output_ready_(std::move(output_ready)) {}

void StreamDispatcher::receive(std::span<const std::uint8_t> bytes) { apply(session_.receive(bytes)); }

void StreamDispatcher::drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit) {
    apply(session_.drain_output(out, soft_limit));
}

void StreamDispatcher::close() {
    // Set before the calls are cancelled, so an answer that still comes back is dropped by
    // deliver().
    closed_ = true;
    for (auto& [stream_id, stream] : streams_) {
        if (stream.call && !stream.answered) {
            stream.call->cancel();
        }
    }
    streams_.clear();
}

void StreamDispatcher::deliver(std::int32_t stream_id, const CallAnswer& answer) {
    if (closed_) {
        return;
    }
    const auto found = streams_.find(stream_id);
    if (found == streams_.end() || found->second.answered) {
        return;
    }
    found->second.answered = true;
    session_.answer(stream_id, answer);
    output_ready_();
}

// The events belong to the session and last only until its next receive() or drain_output(), so
// output_ready_, which an early answer calls from inside this loop, must not run either directly.
void StreamDispatcher::apply(const StreamEvents& events) {
    for (const StreamEvent& event : events.list()) {
        if (closed_) {
            return;
        }
        apply_event(events, event);
    }
}

// A step of the request side that throws (a router or decoder failing unexpectedly) fails that
// call alone, not the connection.
void StreamDispatcher::apply_event(const StreamEvents& events, const StreamEvent& event) {
    try {
        std::visit([&](const auto& arrived) { on(events, arrived); }, event);
    } catch (const std::exception& error) {
        const std::int32_t stream_id = std::visit([](const auto& arrived) { return arrived.stream_id; }, event);
        // Null once the stream is answered or its request handed over, so a late throw cannot
        // cause a second answer.
        if (Stream* stream = receiving(stream_id)) {
            answer_early(stream_id, *stream, HeadersOnlyAnswer{Status{StatusCode::Internal, error.what()}, {}});
        }
    }
}

void StreamDispatcher::on(const StreamEvents&, const StreamBegun& event) {
    streams_[event.stream_id].request.emplace();
}

void StreamDispatcher::on(const StreamEvents& events, const HeaderField& event) {
    if (Stream* stream = receiving(event.stream_id)) {
        stream->request->add_header(events.text(event.name), events.text(event.value));
    }
}

void StreamDispatcher::on(const StreamEvents&, const HeadersEnded& event) {
    Stream* stream = receiving(event.stream_id);
    if (!stream) {
        return;
    }
    if (auto refused = stream->request->headers_complete(*router_)) {
        answer_early(event.stream_id, *stream, *refused);
        return;
    }
    // The call starts at the end of the headers, before any body is decoded; its handler follows
    // in hand_over() once the request has ended.
    stream->call = std::make_shared<Call>(event.stream_id, stream->request->timeout(), pool_);
    Call::start(stream->call, shared_from_this());
}

void StreamDispatcher::on(const StreamEvents& events, const DataReceived& event) {
    Stream* stream = receiving(event.stream_id);
    if (!stream || !stream->call) {
        return;
    }
    if (auto refused = stream->request->add_body(events.bytes(event.bytes))) {
        answer_early(event.stream_id, *stream, *refused);
    }
}

void StreamDispatcher::on(const StreamEvents&, const RequestEnded& event) {
    Stream* stream = receiving(event.stream_id);
    if (!stream || !stream->call) {
        return;
    }
    if (auto refused = stream->request->end_of_body()) {
        answer_early(event.stream_id, *stream, *refused);
        return;
    }
    stream->call->hand_over(stream->request->take_handler(), stream->request->take_metadata());
    // From here receiving() ignores the stream, while deliver() still accepts its answer because
    // answered is false.
    stream->request.reset();
}

void StreamDispatcher::on(const StreamEvents&, const StreamClosed& event) {
    const auto found = streams_.find(event.stream_id);
    if (found == streams_.end()) {
        return;
    }
    // Reset by the client (or torn down) before it was answered: a running operation is cancelled.
    if (found->second.call && !found->second.answered) {
        found->second.call->cancel();
    }
    streams_.erase(found);
}

// Finds a stream whose request may still be fed; null if it is unknown, answered or already handed
// over.
StreamDispatcher::Stream* StreamDispatcher::receiving(std::int32_t stream_id) {
    const auto found = streams_.find(stream_id);
    if (found == streams_.end() || found->second.answered || !found->second.request) {
        return nullptr;
    }
    return &found->second;
}

// Marks the stream answered before cancelling, so whatever the cancelled call delivers is dropped.
// The request is destroyed before the answer is used, so the answer must not refer into it.
void StreamDispatcher::answer_early(std::int32_t stream_id, Stream& stream, const HeadersOnlyAnswer& answer) {
    stream.answered = true;
    stream.request.reset();
    if (stream.call) {
        stream.call->cancel();
    }
    session_.answer(stream_id, answer);
    output_ready_();
}

}  // namespace quillmarsh::api::front
