#pragma once
// Applies what arrived on a connection's streams, after the HTTP/2 session has returned it:
// routing, early answers, deframing and decoding, and starting calls. Lives on the connection's
// strand; calls come back to deliver() their answers.

#include "front/call.hpp"
#include "front/call_request.hpp"
#include "front/http2_session.hpp"
#include "front/stream_events.hpp"
#include "front/unary_handler.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace quillmarsh::api::front {

class StreamDispatcher : public std::enable_shared_from_this<StreamDispatcher> {
public:
    // `output_ready` is called when an answer has been handed to the session outside receive().
    StreamDispatcher(boost::asio::any_io_executor connection_strand, boost::asio::io_context::executor_type pool,
                     std::shared_ptr<const Router> router, std::function<void()> output_ready);

    const boost::asio::any_io_executor& executor() const { return connection_strand_; }

    // Feeds received bytes to the session and applies the events they carried.
    void receive(std::span<const std::uint8_t> bytes);

    // Appends pending output to `out` (see Http2Session::drain_output) and forgets the streams
    // whose answers are fully sent.
    void drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit);

    bool broken() const { return session_.broken(); }
    bool wants_read() const { return session_.wants_read(); }
    bool wants_write() const { return session_.wants_write(); }

    // The connection is closing: every call is cancelled and nothing more is answered.
    void close();

    // A call's answer; dropped when its stream is already answered or gone.
    void deliver(std::int32_t stream_id, const CallAnswer& answer);

private:
    struct Stream {
        std::optional<CallRequest> request;  // while the request is arriving
        std::shared_ptr<Call> call;          // once routed
        bool answered = false;
    };

    void apply(const StreamEvents& events);
    void apply_event(const StreamEvents& events, const StreamEvent& event);
    void on(const StreamEvents& events, const StreamBegun& event);
    void on(const StreamEvents& events, const HeaderField& event);
    void on(const StreamEvents& events, const HeadersEnded& event);
    void on(const StreamEvents& events, const DataReceived& event);
    void on(const StreamEvents& events, const RequestEnded& event);
    void on(const StreamEvents& events, const StreamClosed& event);

    Stream* receiving(std::int32_t stream_id);
    void answer_early(std::int32_t stream_id, Stream& stream, const HeadersOnlyAnswer& answer);

    boost::asio::any_io_executor connection_strand_;
    boost::asio::io_context::executor_type pool_;
    std::shared_ptr<const Router> router_;
    std::function<void()> output_ready_;
    Http2Session session_;
    std::unordered_map<std::int32_t, Stream> streams_;
    bool closed_ = false;
};

}  // namespace quillmarsh::api::front
