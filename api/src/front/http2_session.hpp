#pragma once
// The server side of one HTTP/2 connection over nghttp2, without sockets: received bytes go in and
// come back as stream events, answers go in, and the bytes to send are drained into a buffer.
// Nothing but recording runs inside nghttp2's callbacks.

#include "front/call_answer.hpp"
#include "front/stream_events.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

struct nghttp2_session;

namespace quillmarsh::api::front {

class Http2Session {
public:
    Http2Session();
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Feeds received bytes and returns what arrived, valid until the next receive() or
    // drain_output(). Protocol errors queue a GOAWAY and end wants_read(); a peer that does not
    // speak HTTP/2 at all (bad preface) leaves the session broken().
    const StreamEvents& receive(std::span<const std::uint8_t> bytes);

    // Appends pending output to `out` until it holds at least `soft_limit` bytes or nothing is
    // pending, and returns the streams that closed meanwhile (answers fully sent). A fatal session
    // error leaves the session broken().
    const StreamEvents& drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit);

    // The connection must be dropped without another word.
    bool broken() const { return broken_; }
    bool wants_read() const;
    bool wants_write() const;

    void answer(std::int32_t stream_id, const CallAnswer& answer);

    struct OutgoingBody;
    struct Callbacks;

private:
    void answer_headers_only(std::int32_t stream_id, const Status& status, const CallMetadata& extra_headers);
    void answer_message(std::int32_t stream_id, std::span<const std::uint8_t> message);
    void answer_in_trailers(std::int32_t stream_id, Status status);
    void submit_with_body(std::int32_t stream_id, std::unique_ptr<OutgoingBody> body);
    void terminate();

    nghttp2_session* session_ = nullptr;
    StreamEvents events_;
    std::unordered_map<std::int32_t, std::unique_ptr<OutgoingBody>> bodies_;
    bool broken_ = false;
};

}  // namespace quillmarsh::api::front
