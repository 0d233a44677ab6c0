#pragma once
// The gRPC layer of one connection, over its HTTP/2 session: applies what arrived on the streams
// (routing, early answers, deframing and decoding, starting calls) and sends the calls' answers.
// Lives on the connection's executor; calls come back to deliver() their answers.

#include "h2/protocol_tally.hpp"
#include "h2/session.hpp"
#include "h2/stream_events.hpp"
#include "rpc/admission.hpp"
#include "rpc/answer_sink.hpp"
#include "rpc/call.hpp"
#include "rpc/call_metrics.hpp"
#include "rpc/call_place.hpp"
#include "rpc/call_request.hpp"
#include "rpc/limits.hpp"
#include "rpc/process_budget.hpp"
#include "rpc/router.hpp"
#include "rpc/run_slot_line.hpp"
#include "rpc/stream_phase.hpp"

#include "quillmarsh/util/memory_account.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillmarsh::api::rpc {

// What one connection may hold beyond what its own requests need.
struct ConnectionBudgets {
    // Answer bytes waiting for the peer beyond which the connection starts no new operation.
    std::size_t answer_bytes = 0;
    // The process's memory account as the connections see it (its room and its reserve); none:
    // no bound beyond the connection's own.
    std::shared_ptr<ProcessBudget> process;
    // This connection's way to the run slots all connections' operations share; none: no bound.
    std::shared_ptr<RunSlotLine> run_slots;
    // The process's memory account, which each call's working memory is charged to; none: an
    // account of the connection's own without bounds.
    std::shared_ptr<util::MemoryAccount> memory;
    // What the peer may make the connection hold in streams, header fields and request bytes.
    DispatcherLimits limits{};
};

// Where the connection's calls and HTTP/2 events are counted, always; none given: in tallies of
// the dispatcher's own, which nothing shows (tests that do not look at them).
struct ConnectionTallies {
    std::shared_ptr<CallMetrics> calls;
    std::shared_ptr<h2::ProtocolTally> protocol;
};

class Dispatcher final : public AnswerSink, public std::enable_shared_from_this<Dispatcher> {
public:
    // `output_ready` is called when an answer has been handed to the session outside receive().
    Dispatcher(boost::asio::any_io_executor connection_executor, CallPlacement place_call,
               std::shared_ptr<const Router> router, std::function<void()> output_ready, ConnectionBudgets budgets,
               ConnectionTallies tallies = {});

    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    const boost::asio::any_io_executor& executor() const override { return connection_executor_; }

    // Feeds received bytes to the session and applies the events they carried.
    void receive(std::span<const std::uint8_t> bytes);

    // Appends pending output to `out` (see h2::Session::drain_output) and forgets the streams
    // whose answers are fully sent.
    void drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit);

    bool broken() const { return session_.broken(); }
    bool wants_read() const { return session_.wants_read(); }
    bool wants_write() const { return session_.wants_write(); }
    bool peer_settings_received() const { return session_.peer_settings_received(); }
    std::size_t pending_answer_bytes() const { return session_.pending_body_bytes(); }
    // Request bytes received and not yet handed to a call: the capacity of their buffers.
    std::size_t held_request_bytes() const { return held_request_bytes_; }
    // Requests that came to an end (their operation started, or they were answered early), counting on.
    std::uint64_t requests_taken() const { return requests_taken_; }
    // Request window or operations held back while the process's memory account is spent.
    bool waiting_for_process_budget() const { return window_held_by_account_ || streams_held_by_account_ > 0; }

    // The account has room again (or its reserve is back): grants the window and starts the
    // operations held back.
    void resume();

    // A run slot for an operation, granted after take_or_queue() said none was free: starts the
    // oldest operation waiting for one, or gives the run slot back.
    void run_slot_granted();

    // The reserve, granted after take_reserve() said it was taken: starts the oldest operation
    // held back, or gives the reserve back.
    void reserve_granted();

    // Streams begun and not yet closed, and when one last began or closed.
    std::size_t open_streams() const { return streams_.size(); }
    std::chrono::steady_clock::time_point last_stream_activity() const { return last_stream_activity_; }

    // GOAWAY: the connection takes no new stream and ends once its output is out.
    void go_away() { session_.go_away(); }
    // The graceful GOAWAY of a drain: the calls already sent finish (h2::Session::begin_drain).
    void drain() { session_.begin_drain(); }
    void finish_drain() { session_.finish_drain(); }

    // The connection is closing: every call is cancelled and nothing more is answered.
    void close();

    void deliver(std::int32_t stream_id, Answer answer) override;

private:
    struct Stream {
        StreamPhase phase = StreamPhase::ReceivingHeaders;
        std::optional<CallRequest> request;  // until the operation starts
        std::shared_ptr<Call> call;          // once routed
        CallRecord record;                   // in the metrics, from the end of the request headers
        std::size_t held_bytes = 0;          // request bytes buffered, waiting for the rest of their message
        std::size_t owed_window = 0;         // bytes taken in whose window is not given back yet
        bool holds_reserve = false;          // it started from the reserve while the account was spent
    };

    // How a stream leaves the line for a run slot: the slot granted to it, or not needed any more.
    enum class LineExit { Withdrawn, Granted };

    void apply(const h2::StreamEvents& events);
    void apply_event(const h2::StreamEvents& events, const h2::StreamEvent& event);
    void on(const h2::StreamEvents& events, const h2::StreamBegun& event);
    void on(const h2::StreamEvents& events, const h2::HeaderField& event);
    void on(const h2::StreamEvents& events, const h2::HeadersEnded& event);
    void on(const h2::StreamEvents& events, const h2::DataReceived& event);
    void on(const h2::StreamEvents& events, const h2::RequestEnded& event);
    void on(const h2::StreamEvents& events, const h2::StreamClosed& event);

    // Every change of a stream's phase, and what the stream takes or gives back with it.
    void enter(Stream& stream, StreamPhase next, LineExit exit = LineExit::Withdrawn);

    Stream* receiving(std::int32_t stream_id);
    Stream* waiting_to_start(std::int32_t stream_id);
    static bool is_receiving(const Stream& stream);
    static bool is_waiting_to_start(const Stream& stream);
    void answer_early(std::int32_t stream_id, Stream& stream, Answer answer);
    void request_taken(Stream& stream);
    void start_operation(Stream& stream);
    void start_waiting_operations();
    bool admit(Stream& stream);
    bool take_reserve_if_needed(Stream& stream);
    void start_or_wait_for_run_slot(std::int32_t stream_id, Stream& stream);
    bool process_budget_spent() const;
    void grant_owed_window();
    void release_request_bytes(Stream& stream);

    boost::asio::any_io_executor connection_executor_;
    CallPlacement place_call_;
    std::shared_ptr<const Router> router_;
    std::function<void()> output_ready_;
    ConnectionBudgets budgets_;
    ConnectionTallies tallies_;  // outlives the session and the streams, which count into it
    h2::Session session_;
    std::map<std::int32_t, Stream> streams_;  // by stream id, so oldest first
    std::deque<std::int32_t> waiting_;        // complete requests held back while a budget is spent
    std::deque<std::int32_t> waiting_for_run_slot_;
    std::size_t held_request_bytes_ = 0;
    std::size_t owed_window_bytes_ = 0;
    std::uint64_t requests_taken_ = 0;
    std::size_t streams_held_by_account_ = 0;  // in WaitingForAccount
    bool window_held_by_account_ = false;      // the last grant of window found the account spent
    std::chrono::steady_clock::time_point last_stream_activity_ = std::chrono::steady_clock::now();
    bool closed_ = false;
};

}  // namespace quillmarsh::api::rpc
