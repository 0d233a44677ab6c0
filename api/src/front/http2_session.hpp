#pragma once
// The server side of one HTTP/2 connection over nghttp2, without sockets: received bytes go in,
// request events come out through StreamEvents, and the bytes to send are drained into a buffer.

#include "front/status.hpp"
#include "front/unary_call.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

struct nghttp2_session;

namespace quillmarsh::api::front {

// What arrives on the streams of a connection. Called from inside nghttp2: implementations must
// not throw (the session turns an exception into a connection failure anyway).
class StreamEvents {
public:
    virtual ~StreamEvents() = default;
    virtual void on_request_begin(std::int32_t stream_id) = 0;
    virtual void on_request_header(std::int32_t stream_id, std::string_view name, std::string_view value) = 0;
    virtual void on_request_headers_end(std::int32_t stream_id) = 0;
    virtual void on_request_data(std::int32_t stream_id, std::span<const std::uint8_t> bytes) = 0;
    virtual void on_request_end(std::int32_t stream_id) = 0;
    // The stream is gone: answered, reset by the client, or torn down with the connection.
    virtual void on_stream_closed(std::int32_t stream_id) = 0;
};

class Http2Session {
public:
    explicit Http2Session(StreamEvents& events);
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    enum class Received { Ok, Close };
    // Feeds received bytes. Close: the peer does not speak HTTP/2 (bad preface); drop the
    // connection without a word. Protocol errors queue a GOAWAY instead and end wants_read().
    Received receive(std::span<const std::uint8_t> bytes);

    // Appends pending output to `out` until it holds at least `soft_limit` bytes or nothing is
    // pending. False on a fatal session error: the connection must close.
    bool drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit);

    bool wants_read() const;
    bool wants_write() const;

    // The three ways a call is answered.
    void answer_headers_only(std::int32_t stream_id, const Status& status, const Metadata& extra_headers);
    void answer_message(std::int32_t stream_id, std::span<const std::uint8_t> message);
    void answer_in_trailers(std::int32_t stream_id, Status status);

    struct OutgoingBody;
    struct Callbacks;

private:
    void submit_with_body(std::int32_t stream_id, std::unique_ptr<OutgoingBody> body);
    void terminate();

    StreamEvents& events_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<OutgoingBody>> bodies_;
    bool failed_ = false;
};

}  // namespace quillmarsh::api::front
