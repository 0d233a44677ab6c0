#include "rpc/dispatcher.hpp"

#include "h2/limits.hpp"
#include "rpc/limits.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace quillmarsh::api::rpc {

namespace {

constexpr h2::ReceiveWindows receive_windows{
    .stream_bytes = h2::limits::initial_stream_window_bytes,
    .connection_bytes = static_cast<std::uint32_t>(limits::buffered_request_bytes_per_connection)};

}  // namespace

Dispatcher::Dispatcher(boost::asio::any_io_executor connection_executor, CallPlacement place_call,
                       std::shared_ptr<const Router> router, std::function<void()> output_ready,
                       std::size_t answer_budget_bytes)
    : connection_executor_(std::move(connection_executor)), place_call_(std::move(place_call)),
      router_(std::move(router)), output_ready_(std::move(output_ready)), answer_budget_bytes_(answer_budget_bytes),
      session_(receive_windows)
{}

void Dispatcher::receive(std::span<const std::uint8_t> bytes)
{
    apply(session_.receive(bytes));
    start_waiting_operations();
}

void Dispatcher::drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit)
{
    apply(session_.drain_output(out, soft_limit));
    start_waiting_operations();
}

void Dispatcher::close()
{
    closed_ = true;
    for (auto& [stream_id, stream] : streams_) {
        if (stream.call && !stream.answered) {
            stream.call->cancel();
        }
    }
    streams_.clear();
}

void Dispatcher::deliver(std::int32_t stream_id, Answer answer)
{
    if (closed_) {
        return;
    }
    const auto found = streams_.find(stream_id);
    if (found == streams_.end() || found->second.answered) {
        return;
    }
    found->second.answered = true;
    session_.respond(stream_id, to_response(std::move(answer)));
    output_ready_();
}

void Dispatcher::apply(const h2::StreamEvents& events)
{
    for (const h2::StreamEvent& event : events.list()) {
        if (closed_) {
            return;
        }
        apply_event(events, event);
    }
}

// A step of the request side that throws (a router or decoder failing unexpectedly) fails that
// call alone, not the connection.
void Dispatcher::apply_event(const h2::StreamEvents& events, const h2::StreamEvent& event)
{
    try {
        std::visit([&](const auto& arrived) { on(events, arrived); }, event);
    } catch (const std::exception& error) {
        const std::int32_t stream_id = std::visit([](const auto& arrived) { return arrived.stream_id; }, event);
        if (Stream* stream = receiving(stream_id)) {
            answer_early(stream_id, *stream, Answer::failure(Status{StatusCode::Internal, error.what()}));
        }
    }
}

void Dispatcher::on(const h2::StreamEvents&, const h2::StreamBegun& event)
{
    streams_[event.stream_id].request.emplace();
    last_stream_activity_ = std::chrono::steady_clock::now();
}

void Dispatcher::on(const h2::StreamEvents& events, const h2::HeaderField& event)
{
    if (Stream* stream = receiving(event.stream_id)) {
        stream->request->add_header(events.text(event.name), events.text(event.value));
    }
}

void Dispatcher::on(const h2::StreamEvents&, const h2::HeadersEnded& event)
{
    Stream* stream = receiving(event.stream_id);
    if (!stream) {
        return;
    }
    if (auto refused = stream->request->headers_complete(*router_)) {
        answer_early(event.stream_id, *stream, std::move(*refused));
        return;
    }
    stream->call = std::make_shared<Call>(event.stream_id, stream->request->timeout(), place_call_());
    Call::start(stream->call, shared_from_this());
}

void Dispatcher::on(const h2::StreamEvents& events, const h2::DataReceived& event)
{
    const auto bytes = events.bytes(event.bytes);
    Stream* stream = receiving(event.stream_id);
    if (!stream || !stream->call) {
        // Not wanted (the stream is answered already): its window opens again at once.
        session_.consume_stream(event.stream_id, bytes.size());
        session_.consume_connection(bytes.size());
        return;
    }
    // The deframer refuses a message over the limit, so a stream's own window may open again as
    // its bytes are taken in; the connection's window opens only once the call lets them go.
    session_.consume_stream(event.stream_id, bytes.size());
    stream->held_bytes += bytes.size();
    if (auto refused = stream->request->add_body(bytes)) {
        answer_early(event.stream_id, *stream, std::move(*refused));
    }
}

void Dispatcher::on(const h2::StreamEvents&, const h2::RequestEnded& event)
{
    Stream* stream = receiving(event.stream_id);
    if (!stream || !stream->call) {
        return;
    }
    if (auto refused = stream->request->end_of_body()) {
        answer_early(event.stream_id, *stream, std::move(*refused));
        return;
    }
    stream->request_complete = true;
    if (answers_over_budget()) {
        waiting_.push_back(event.stream_id);
        return;
    }
    start_operation(*stream);
}

void Dispatcher::on(const h2::StreamEvents&, const h2::StreamClosed& event)
{
    last_stream_activity_ = std::chrono::steady_clock::now();
    const auto found = streams_.find(event.stream_id);
    if (found == streams_.end()) {
        return;
    }
    // Reset by the client (or torn down) before it was answered: a running operation is cancelled.
    if (found->second.call && !found->second.answered) {
        found->second.call->cancel();
    }
    release_request_bytes(found->second);
    streams_.erase(found);
}

Dispatcher::Stream* Dispatcher::receiving(std::int32_t stream_id)
{
    const auto found = streams_.find(stream_id);
    if (found == streams_.end() || found->second.answered || !found->second.request || found->second.request_complete) {
        return nullptr;
    }
    return &found->second;
}

void Dispatcher::answer_early(std::int32_t stream_id, Stream& stream, Answer answer)
{
    stream.answered = true;
    stream.request.reset();
    release_request_bytes(stream);
    if (stream.call) {
        stream.call->cancel();
    }
    session_.respond(stream_id, to_response(std::move(answer)));
    output_ready_();
}

void Dispatcher::start_operation(Stream& stream)
{
    stream.call->hand_over(stream.request->take_handler(), stream.request->take_metadata());
    stream.request.reset();
    release_request_bytes(stream);
}

// While answers wait for a peer that does not take them, the connection starts nothing new: a
// call's request stays where it is (and keeps its share of the window) until the budget frees up.
void Dispatcher::start_waiting_operations()
{
    while (!closed_ && !waiting_.empty() && !answers_over_budget()) {
        const auto found = streams_.find(waiting_.front());
        waiting_.pop_front();
        if (found != streams_.end() && !found->second.answered && found->second.request) {
            start_operation(found->second);
        }
    }
}

bool Dispatcher::answers_over_budget() const { return session_.pending_body_bytes() >= answer_budget_bytes_; }

void Dispatcher::release_request_bytes(Stream& stream)
{
    session_.consume_connection(stream.held_bytes);
    stream.held_bytes = 0;
}

}  // namespace quillmarsh::api::rpc
