#include "rpc/dispatcher.hpp"

#include "rpc/window_grant.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

namespace quillmarsh::api::rpc {

namespace {

// The tallies given, with those not given made for this connection alone.
ConnectionTallies counted_somewhere(ConnectionTallies tallies, const Router& router)
{
    if (!tallies.calls) {
        tallies.calls = std::make_shared<CallMetrics>(router);
    }
    if (!tallies.protocol) {
        tallies.protocol = std::make_shared<h2::ProtocolTally>();
    }
    return tallies;
}

}  // namespace

Dispatcher::Dispatcher(boost::asio::any_io_executor connection_executor, CallPlacement place_call,
                       std::shared_ptr<const Router> router, std::function<void()> output_ready,
                       ConnectionBudgets budgets, ConnectionTallies tallies)
    : connection_executor_(std::move(connection_executor)), place_call_(std::move(place_call)),
      router_(std::move(router)), output_ready_(std::move(output_ready)), budgets_(std::move(budgets)),
      tallies_(counted_somewhere(std::move(tallies), *router_)),
      session_(budgets_.limits.session, budgets_.limits.connection_window_bytes, *tallies_.protocol)
{
    if (!budgets_.memory) {
        budgets_.memory = std::make_shared<util::MemoryAccount>(SIZE_MAX, SIZE_MAX);
    }
}

void Dispatcher::receive(std::span<const std::uint8_t> bytes)
{
    apply(session_.receive(bytes));
    resume();
}

void Dispatcher::drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit)
{
    apply(session_.drain_output(out, soft_limit));
    resume();
}

void Dispatcher::resume()
{
    start_waiting_operations();
    grant_owed_window();
}

void Dispatcher::close()
{
    closed_ = true;
    for (auto& [stream_id, stream] : streams_) {
        if (stream.call && stream.phase != StreamPhase::Answered) {
            stream.call->cancel();
        }
        enter(stream, StreamPhase::Closed);
    }
    streams_.clear();
}

Dispatcher::~Dispatcher()
{
    for (auto& [stream_id, stream] : streams_) {
        enter(stream, StreamPhase::Closed);
    }
}

// The one run slot a stream changes phase. Leaving its line for a run slot, it withdraws its turn,
// or, granted one, gives the slot back unless it runs in it; leaving Running, its slot goes back;
// answered or closed, the reserve it started from goes back too.
void Dispatcher::enter(Stream& stream, StreamPhase next, LineExit exit)
{
    const StreamPhase left = std::exchange(stream.phase, next);
    if (left == StreamPhase::WaitingForAccount) {
        --streams_held_by_account_;
    }
    if (next == StreamPhase::WaitingForAccount) {
        ++streams_held_by_account_;
    }
    if (left == StreamPhase::WaitingForRunSlot) {
        if (exit == LineExit::Withdrawn) {
            budgets_.run_slots->withdraw();
        } else if (next != StreamPhase::Running) {
            budgets_.run_slots->give_back();
        }
    }
    if (left == StreamPhase::Running && budgets_.run_slots) {
        budgets_.run_slots->give_back();
    }
    if ((next == StreamPhase::Answered || next == StreamPhase::Closed) && stream.holds_reserve) {
        stream.holds_reserve = false;
        budgets_.process->return_reserve();
    }
}

void Dispatcher::deliver(std::int32_t stream_id, Answer answer)
{
    if (closed_) {
        return;
    }
    const auto found = streams_.find(stream_id);
    if (found == streams_.end() || found->second.phase == StreamPhase::Answered) {
        return;
    }
    enter(found->second, StreamPhase::Answered);
    found->second.record.end(answer.status.code, !answer.body.empty());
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
    auto refused = stream->request->headers_complete(*router_);
    stream->record = CallRecord(*tallies_.calls, stream->request->route_label());
    if (refused) {
        answer_early(event.stream_id, *stream, std::move(*refused));
        return;
    }
    stream->call = std::make_shared<Call>(event.stream_id, stream->request->timeout(), place_call_());
    enter(*stream, StreamPhase::ReceivingBody);
    Call::start(stream->call, shared_from_this());
}

// The connection's window opens again at once; a stream's opens once grant_owed_window() allows.
void Dispatcher::on(const h2::StreamEvents& events, const h2::DataReceived& event)
{
    const auto bytes = events.bytes(event.bytes);
    session_.consume_connection(bytes.size());
    Stream* stream = receiving(event.stream_id);
    if (!stream || stream->phase != StreamPhase::ReceivingBody) {
        session_.consume_stream(event.stream_id, bytes.size());  // not wanted (answered already)
        return;
    }
    stream->owed_window += bytes.size();
    owed_window_bytes_ += bytes.size();
    const std::uint64_t decoded_before = stream->request->decoded_messages();
    auto refused = stream->request->add_body(bytes);
    stream->record.messages_received(stream->request->decoded_messages() - decoded_before);
    held_request_bytes_ = held_request_bytes_ - stream->held_bytes + stream->request->held_bytes();
    stream->held_bytes = stream->request->held_bytes();
    if (refused) {
        answer_early(event.stream_id, *stream, std::move(*refused));
    }
}

void Dispatcher::on(const h2::StreamEvents&, const h2::RequestEnded& event)
{
    Stream* stream = receiving(event.stream_id);
    if (!stream || stream->phase != StreamPhase::ReceivingBody) {
        return;
    }
    if (auto refused = stream->request->end_of_body()) {
        answer_early(event.stream_id, *stream, std::move(*refused));
        return;
    }
    enter(*stream, StreamPhase::WaitingForAdmission);
    stream->request->drop_body_buffer();  // decoded: only the handler's request is kept
    release_request_bytes(*stream);
    waiting_.push_back(event.stream_id);
    start_waiting_operations();
}

void Dispatcher::on(const h2::StreamEvents&, const h2::StreamClosed& event)
{
    last_stream_activity_ = std::chrono::steady_clock::now();
    const auto found = streams_.find(event.stream_id);
    if (found == streams_.end()) {
        return;
    }
    // Reset by the client (or torn down) before it was answered: a running operation is cancelled.
    if (found->second.call && found->second.phase != StreamPhase::Answered) {
        found->second.call->cancel();
    }
    release_request_bytes(found->second);
    enter(found->second, StreamPhase::Closed);
    streams_.erase(found);
}

Dispatcher::Stream* Dispatcher::receiving(std::int32_t stream_id)
{
    const auto found = streams_.find(stream_id);
    return found != streams_.end() && is_receiving(found->second) ? &found->second : nullptr;
}

Dispatcher::Stream* Dispatcher::waiting_to_start(std::int32_t stream_id)
{
    const auto found = streams_.find(stream_id);
    return found != streams_.end() && is_waiting_to_start(found->second) ? &found->second : nullptr;
}

bool Dispatcher::is_receiving(const Stream& stream)
{
    return stream.phase == StreamPhase::ReceivingHeaders || stream.phase == StreamPhase::ReceivingBody;
}

bool Dispatcher::is_waiting_to_start(const Stream& stream)
{
    return stream.phase == StreamPhase::WaitingForAdmission || stream.phase == StreamPhase::WaitingForAccount;
}

void Dispatcher::answer_early(std::int32_t stream_id, Stream& stream, Answer answer)
{
    request_taken(stream);
    enter(stream, StreamPhase::Answered);
    stream.record.end(answer.status.code);
    stream.request.reset();
    if (stream.call) {
        stream.call->cancel();
    }
    session_.respond(stream_id, to_response(std::move(answer)));
    output_ready_();
}

void Dispatcher::request_taken(Stream& stream)
{
    ++requests_taken_;
    release_request_bytes(stream);
}

void Dispatcher::start_operation(Stream& stream)
{
    request_taken(stream);
    stream.call->hand_over(stream.request->take_handler(), stream.request->take_metadata(),
                           budgets_.memory->open_call());
    stream.request.reset();
}

// While answers wait for a peer that does not take them, or the process's memory account is
// spent and its reserve taken, the connection starts nothing new: a complete request waits until
// it may. Then each takes a run slot, or waits in line for one.
void Dispatcher::start_waiting_operations()
{
    while (!closed_ && !waiting_.empty()) {
        Stream* stream = waiting_to_start(waiting_.front());
        if (!stream) {
            waiting_.pop_front();  // answered (its deadline passed) or gone meanwhile
            continue;
        }
        if (!admit(*stream)) {
            return;
        }
        const std::int32_t stream_id = waiting_.front();
        waiting_.pop_front();
        start_or_wait_for_run_slot(stream_id, *stream);
    }
}

void Dispatcher::run_slot_granted()
{
    while (!closed_ && !waiting_for_run_slot_.empty()) {
        const std::int32_t stream_id = waiting_for_run_slot_.front();
        waiting_for_run_slot_.pop_front();
        const auto found = streams_.find(stream_id);
        if (found == streams_.end() || found->second.phase != StreamPhase::WaitingForRunSlot) {
            continue;
        }
        Stream& stream = found->second;
        // Admitted while the account had room, it may find it spent now: it waits for room or the
        // reserve again, and the slot goes on.
        if (!take_reserve_if_needed(stream)) {
            enter(stream, StreamPhase::WaitingForAccount, LineExit::Granted);
            waiting_.push_front(stream_id);
            return;
        }
        enter(stream, StreamPhase::Running, LineExit::Granted);
        start_operation(stream);
        return;
    }
    budgets_.run_slots->give_back();  // its stream went meanwhile
}

void Dispatcher::reserve_granted()
{
    while (!closed_ && !waiting_.empty()) {
        Stream* stream = waiting_to_start(waiting_.front());
        if (!stream) {
            waiting_.pop_front();
            continue;
        }
        if (session_.pending_body_bytes() >= budgets_.answer_bytes) {
            break;  // its own answers hold it back: the reserve goes on to the next connection
        }
        const std::int32_t stream_id = waiting_.front();
        waiting_.pop_front();
        stream->holds_reserve = true;
        start_or_wait_for_run_slot(stream_id, *stream);
        return;
    }
    budgets_.process->return_reserve();
}

void Dispatcher::start_or_wait_for_run_slot(std::int32_t stream_id, Stream& stream)
{
    if (!budgets_.run_slots || budgets_.run_slots->take_or_queue()) {
        enter(stream, StreamPhase::Running);
        start_operation(stream);
        return;
    }
    enter(stream, StreamPhase::WaitingForRunSlot);
    waiting_for_run_slot_.push_back(stream_id);
}

// Every connection alike, one that holds nothing included: while the account is spent, a call
// starts only from its reserve, so that new connections cannot admit calls beyond the budget,
// while a client that reads its answers still gets one ordinary call at a time through.
bool Dispatcher::admit(Stream& stream)
{
    switch (judge_admission({.answer_bytes_waiting = session_.pending_body_bytes(),
                             .answer_budget = budgets_.answer_bytes,
                             .account_spent = process_budget_spent()})) {
        case Admission::Start: return true;
        case Admission::WaitForPeer: enter(stream, StreamPhase::WaitingForAdmission); return false;
        case Admission::FromReserve:
            if (take_reserve_if_needed(stream)) {
                return true;
            }
            enter(stream, StreamPhase::WaitingForAccount);
            return false;
    }
    return false;
}

// Whether the stream may start as far as the account goes: it has room after all, or the stream
// holds the reserve already or takes it now; false: the connection is in the reserve's line.
bool Dispatcher::take_reserve_if_needed(Stream& stream)
{
    if (stream.holds_reserve || !process_budget_spent()) {
        return true;
    }
    if (budgets_.process->take_reserve()) {
        stream.holds_reserve = true;
        return true;
    }
    return false;
}

bool Dispatcher::process_budget_spent() const { return budgets_.process && budgets_.process->spent(); }

// Window for the bytes the streams have taken in, oldest stream first, as judge_window() decides.
void Dispatcher::grant_owed_window()
{
    window_held_by_account_ = false;
    if (owed_window_bytes_ == 0) {
        return;
    }
    const auto is_body = [](const auto& entry) { return entry.second.phase == StreamPhase::ReceivingBody; };
    const auto oldest = std::find_if(streams_.begin(), streams_.end(), is_body);
    const bool owed = std::any_of(oldest, streams_.end(),
                                  [&](const auto& entry) { return is_body(entry) && entry.second.owed_window > 0; });
    if (!owed) {
        return;  // what is owed is for streams answered meanwhile, until they close
    }
    const WindowGrant grant =
        judge_window({.account_spent = process_budget_spent(),
                      .held_beside_oldest = held_request_bytes_ - oldest->second.held_bytes,
                      .share_beside_oldest = budgets_.limits.buffered_request_bytes_beside_oldest});
    if (grant == WindowGrant::WaitForAccount) {
        window_held_by_account_ = true;
        return;
    }
    for (auto entry = oldest; entry != streams_.end(); ++entry) {
        auto& [stream_id, stream] = *entry;
        if (stream.phase != StreamPhase::ReceivingBody || stream.owed_window == 0) {
            continue;
        }
        if (entry != oldest && grant == WindowGrant::OldestOnly) {
            return;
        }
        owed_window_bytes_ -= stream.owed_window;
        session_.consume_stream(stream_id, std::exchange(stream.owed_window, 0));
    }
}

// The stream takes no more request bytes: their window is not needed any more either.
void Dispatcher::release_request_bytes(Stream& stream)
{
    held_request_bytes_ -= std::exchange(stream.held_bytes, 0);
    owed_window_bytes_ -= std::exchange(stream.owed_window, 0);
}

}  // namespace quillmarsh::api::rpc
