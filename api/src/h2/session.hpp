#pragma once
// The server side of one HTTP/2 connection over nghttp2, without sockets: received bytes go in and
// come back as stream events, responses go in, and the bytes to send are drained into a buffer.
// Nothing but recording runs inside nghttp2's callbacks.

#include "h2/limits.hpp"
#include "h2/protocol_tally.hpp"
#include "h2/response.hpp"
#include "h2/stream_events.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct nghttp2_session;

namespace quillmarsh::api::h2 {

class Session {
public:
    // The session advertises and enforces `limits`; the peer may send `connection_window_bytes` of
    // request data on all streams together before the receiver takes it in (window is granted
    // only as the layer above consumes bytes: consume_stream, consume_connection). What the
    // session refuses and ends is counted in `tally` (it must outlive the session).
    Session(const SessionLimits& limits, std::uint32_t connection_window_bytes, ProtocolTally& tally);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Feeds received bytes and returns what arrived, valid until the next receive() or
    // drain_output(). Protocol errors queue a GOAWAY and end wants_read(); a peer that does not
    // speak HTTP/2 at all (bad preface) leaves the session broken().
    const StreamEvents& receive(std::span<const std::uint8_t> bytes);

    // Appends pending output to `out` until it holds at least `soft_limit` bytes or nothing is
    // pending, and returns the streams that closed meanwhile (responses fully sent). A fatal
    // session error leaves the session broken().
    const StreamEvents& drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit);

    // The connection must be dropped without another word.
    bool broken() const { return broken_; }
    bool wants_read() const;
    bool wants_write() const;

    // The client preface and the client's first SETTINGS frame have arrived.
    bool peer_settings_received() const { return peer_settings_received_; }

    // Queues the response. One nghttp2 does not take resets the stream (INTERNAL_ERROR) and is
    // counted: a stream is never left taken as answered with nothing sent.
    void respond(std::int32_t stream_id, Response response);

    // Response body bytes submitted and not yet handed to the output.
    std::size_t pending_body_bytes() const { return pending_body_bytes_; }

    // Request bytes of a stream have been taken in: the stream's window may open again.
    void consume_stream(std::int32_t stream_id, std::size_t bytes);
    // Request bytes are no longer held: the connection's window may open again.
    void consume_connection(std::size_t bytes);

    // Ends the connection politely: GOAWAY, then nothing more is read.
    void go_away();

    // Ends the connection gracefully, letting every stream already sent finish: a GOAWAY that
    // announces it (last stream 2^31-1) and a PING; once the PING comes back (the peer has seen
    // the GOAWAY, and any stream it sent before it has arrived), the final GOAWAY with the last
    // stream received. The session then ends when its last stream closes.
    void begin_drain();
    // The final GOAWAY now, if not sent yet (a peer that does not answer the PING).
    void finish_drain();

    struct OutgoingBody;
    struct Callbacks;

private:
    void terminate(std::uint32_t error_code);
    void drop_body(std::int32_t stream_id);
    void count(std::atomic<std::uint64_t> ProtocolTally::*event);

    // The header block being received (request headers or trailers): blocks never interleave.
    struct HeaderBlock {
        std::int32_t stream_id = 0;
        std::size_t bytes = 0;    // decoded, counted as HTTP/2 counts a header list
        bool refused = false;     // a stream beyond the limit
        bool over_limit = false;  // past the header list size
    };

    nghttp2_session* session_ = nullptr;
    SessionLimits limits_;
    ProtocolTally& tally_;
    StreamEvents events_;
    std::unordered_map<std::int32_t, std::unique_ptr<OutgoingBody>> bodies_;
    std::unordered_set<std::int32_t> open_streams_;  // requests begun and not closed
    std::size_t pending_body_bytes_ = 0;
    HeaderBlock header_block_;
    unsigned header_violations_ = 0;
    bool calm_asked_ = false;  // GOAWAY sent for repeated oversized headers
    bool draining_ = false;
    bool drain_ping_returned_ = false;
    bool drain_finished_ = false;
    bool stream_limit_advertised_ = false;
    bool peer_settings_received_ = false;
    bool broken_ = false;
};

}  // namespace quillmarsh::api::h2
