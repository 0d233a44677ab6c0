/*
 * Turns the peer's bytes into batches of stream events and the calls' answers into bytes for the
 * peer, with nghttp2 doing the HTTP/2 work in between. receive() feeds nghttp2, whose callbacks
 * record into events_; answer() only queues a response, and its frames are made when
 * drain_output() pulls them. Both functions clear events_ first, so a returned batch must be used
 * before either is called again. Response bodies stay in bodies_ until their stream closes, with
 * their unsent bytes counted in pending_answer_bytes_. Nothing here locks, so one session must be
 * used from one thread or strand at a time.
 */
#include "front/http2_session.hpp"

#include "front/connection_limits.hpp"
#include "front/message_prefix.hpp"
#include "front/percent_encoding.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

namespace quillmarsh::api::front {

namespace {

// The casts only satisfy nghttp2's non-const pointer fields. The result points into the arguments,
// so their storage must live until the submit call has returned.
nghttp2_nv header(std::string_view name, std::string_view value)
{
    // nghttp2 copies names and values when the frame is submitted.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// "grpc-status" and, when there is one, the percent-encoded "grpc-message".
struct StatusHeaders {
    explicit StatusHeaders(const Status& status)
        : code(std::to_string(static_cast<int>(status.code))), message(percent_encode_grpc_message(status.message))
    {}

    void append_to(std::vector<nghttp2_nv>& headers) const
    {
        headers.push_back(header("grpc-status", code));
        if (!message.empty()) {
            headers.push_back(header("grpc-message", message));
        }
    }

    // Owned here because the header entries point into these strings: the object must outlive the
    // submit call that uses them.
    std::string code;
    std::string message;
};

void append_response_start(std::vector<nghttp2_nv>& headers)
{
    headers.push_back(header(":status", "200"));
    headers.push_back(header("content-type", "application/grpc"));
}

}  // namespace

// The response body of one stream (at most one message frame) and the status its trailers carry.
struct Http2Session::OutgoingBody {
    std::vector<std::uint8_t> bytes;
    // Never passes bytes.size(). The difference between the two is this body's share of the
    // session's pending count, taken off in read_body as it is sent and in drop_body for what is
    // left.
    std::size_t sent = 0;
    Status trailer_status;
    std::size_t* pending_answer_bytes = nullptr;  // the session's count, kept as bytes go out
};

struct Http2Session::Callbacks {
    // The user data is the `this` given to nghttp2 in the constructor, so a session must stay at
    // one address for its whole life.
    static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    static std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

    // No exception may unwind through nghttp2's C frames: a batch that cannot grow fails the session.
    template <typename Record>
    static int record(Record&& record) noexcept
    {
        try {
            record();
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        // Trailers start a new block too, so they get their own counts from zero. One block per
        // session is enough because HTTP/2 does not let the frames of two header blocks
        // interleave.
        self(user_data).header_block_ = HeaderBlock{frame->hd.stream_id};
        // Trailers belong to a stream that has already begun.
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        return record([&] { self(user_data).events_.add(StreamBegun{frame->hd.stream_id}); });
    }

    // Counts the decoded fields as they arrive, before any is kept: over the caps, the stream is
    // reset (nghttp2 sends RST_STREAM and delivers no more of the block) and nothing more of it is
    // recorded.
    static bool within_header_limits(Http2Session& session, std::size_t namelen, std::size_t valuelen)
    {
        HeaderBlock& block = session.header_block_;
        if (block.over_limit) {
            return false;
        }
        block.fields += 1;
        // A "te: trailers" field counts 2 + 8 + 32 = 42 bytes. Both caps are inclusive: the 64th
        // field still passes and the 65th trips the limit.
        block.bytes += namelen + valuelen + 32;
        if (block.fields > limits::max_header_fields || block.bytes > limits::max_header_list_bytes) {
            block.over_limit = true;
            // Counted once per block, since later fields of the same block return at the check
            // above.
            ++session.header_violations_;
            return false;
        }
        return true;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data)
    {
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        if (!within_header_limits(self(user_data), namelen, valuelen)) {
            // This code fails the one stream and leaves the connection running, unlike the code
            // record() returns, which is fatal to the session.
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        // nghttp2's name and value pointers are good only during this callback, while the batch is
        // read after receive() returns, so the bytes go through keep().
        return record([&] {
            StreamEvents& events = self(user_data).events_;
            const ByteRange kept_name = events.keep(bytes(name, namelen));
            const ByteRange kept_value = events.keep(bytes(value, valuelen));
            events.add(HeaderField{frame->hd.stream_id, kept_name, kept_value});
        });
    }

    // For HEADERS this runs once the whole block has arrived, after its on_header calls. A request
    // without a body yields HeadersEnded and then RequestEnded from the same frame, in that order.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        // Only the client's own SETTINGS counts; an ACK merely confirms ours.
        if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            self(user_data).peer_settings_received_ = true;
        }
        const HeaderBlock& block = self(user_data).header_block_;
        if (frame->hd.type == NGHTTP2_HEADERS && block.over_limit && block.stream_id == frame->hd.stream_id) {
            return 0;  // the stream is being reset
        }
        return record([&] {
            StreamEvents& events = self(user_data).events_;
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                events.add(HeadersEnded{frame->hd.stream_id});
            }
            // The type check is needed because END_STREAM and ACK share the same flag bit: without
            // it, an acknowledged SETTINGS or PING would look like the end of a request.
            if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends_stream) {
                events.add(RequestEnded{frame->hd.stream_id});
            }
        });
    }

    // One DATA frame may arrive as several chunks. Recording a chunk grants no window: that waits
    // for the consume functions.
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data)
    {
        return record([&] {
            StreamEvents& events = self(user_data).events_;
            events.add(DataReceived{stream_id, events.keep(bytes(data, len))});
        });
    }

    // Runs inside receive() when the peer resets a stream, or inside drain_output() when the last
    // frame of an answer goes out, which is why both return events. The body can go here because
    // nghttp2 reads no more from a closed stream.
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data)
    {
        return record([&] {
            self(user_data).drop_body(stream_id);
            self(user_data).events_.add(StreamClosed{stream_id});
        });
    }

    // A response that ended while the client is still sending: the rest of the request is not
    // wanted, so the stream is reset with NO_ERROR, as HTTP/2 allows.
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*)
    {
        const bool data_or_headers = frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS;
        // The remote-close query gives 0 only for a stream whose client side is still open; it
        // gives -1 for an unknown stream, which needs no reset.
        if (data_or_headers && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0
            && nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    // Called by nghttp2 while drain_output() pulls frames, with `length` already fitted to the
    // frame size and flow-control windows. A 40000-byte body read 16384 bytes at a time goes out
    // as 16384, 16384 and 7232, and the last call also queues the trailers.
    static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*)
    {
        auto& body = *static_cast<OutgoingBody*>(source->ptr);
        const std::size_t count = std::min(length, body.bytes.size() - body.sent);
        if (count > 0) {
            std::memcpy(buf, body.bytes.data() + body.sent, count);
            body.sent += count;
            *body.pending_answer_bytes -= count;
        }
        // EOF ends the data, and NO_END_STREAM leaves the stream open so that the trailers can
        // close it. An empty body gets here on its first call with a count of 0. If the trailers
        // cannot be queued, only this stream is reset.
        if (body.sent == body.bytes.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
            if (submit_trailers(session, stream_id, body.trailer_status) != 0) {
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
        }
        return static_cast<ssize_t>(count);
    }

    static int submit_trailers(nghttp2_session* session, std::int32_t stream_id, const Status& status)
    {
        // Building the strings and the vector may allocate and throw, and the caller is itself
        // called from C code, so an exception becomes an error code here.
        try {
            const StatusHeaders status_headers(status);
            std::vector<nghttp2_nv> trailers;
            status_headers.append_to(trailers);
            return nghttp2_submit_trailer(session, stream_id, trailers.data(), trailers.size());
        } catch (...) {
            return -1;
        }
    }
};

namespace {

// One callback table for every session.
const nghttp2_session_callbacks& session_callbacks()
{
    struct Table {
        Table()
        {
            if (nghttp2_session_callbacks_new(&callbacks) != 0) {
                // A throw leaves the static below uninitialized, so the next session tries again.
                throw std::bad_alloc();
            }
            using C = Http2Session::Callbacks;
            nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &C::on_begin_headers);
            nghttp2_session_callbacks_set_on_header_callback(callbacks, &C::on_header);
            nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &C::on_frame_recv);
            nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &C::on_data_chunk);
            nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &C::on_stream_close);
            nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &C::on_frame_send);
        }
        ~Table() { nghttp2_session_callbacks_del(callbacks); }
        nghttp2_session_callbacks* callbacks = nullptr;
    };
    // C++ initializes a local static once even when several threads arrive together, so sessions
    // on different workers can share the table, which is only read afterwards.
    static const Table table;
    return *table.callbacks;
}

// Closed streams are not kept for the priority tree: gRPC has no use for priorities, and keeping
// them makes a long-lived connection's memory grow with every call it has carried.
const nghttp2_option& session_options()
{
    struct Options {
        Options()
        {
            nghttp2_option_new(&option);
            nghttp2_option_set_no_closed_streams(option, 1);
            // Window is granted as the dispatcher takes request bytes in, not as they arrive.
            nghttp2_option_set_no_auto_window_update(option, 1);
        }
        ~Options() { nghttp2_option_del(option); }
        nghttp2_option* option = nullptr;
    };
    static const Options options;
    return *options.option;
}

}  // namespace

Http2Session::Http2Session()
{
    if (nghttp2_session_server_new2(&session_, &session_callbacks(), this, &session_options()) != 0) {
        throw std::bad_alloc();
    }
    // The server preface: the limits every client must keep to, then the connection's window.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits::max_header_list_bytes)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits::initial_stream_window_bytes},
    };
    // SETTINGS cannot change the connection's window, which starts at 65535 bytes, so stream 0 is
    // raised separately, to 8388613 bytes. Both calls only queue frames; the first drain_output()
    // carries them out.
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0
        || nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits::connection_window_bytes)
               != 0) {
        // The destructor does not run when a constructor throws, so the session is freed by hand.
        nghttp2_session_del(session_);
        throw std::bad_alloc();
    }
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

const StreamEvents& Http2Session::receive(std::span<const std::uint8_t> bytes)
{
    // Cleared before the broken check, so that a broken session returns an empty batch and not the
    // previous one again.
    events_.clear();
    if (broken_) {
        return events_;
    }
    const auto result = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    // The peer does not speak HTTP/2, so a GOAWAY would mean nothing to it. Other errors do queue
    // one, and the events recorded before the error are still returned.
    if (result == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        broken_ = true;
    } else if (result < 0) {
        terminate(NGHTTP2_PROTOCOL_ERROR);
    } else if (header_violations_ >= limits::header_violations_before_goaway) {
        terminate(NGHTTP2_ENHANCE_YOUR_CALM);  // a client that keeps sending oversized headers
    }
    return events_;
}

const StreamEvents& Http2Session::drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit)
{
    events_.clear();
    // The limit is tested before each pull, so the output may pass it by one piece. With a limit
    // of 262144 and full DATA frames of 16393 bytes, the sixteenth is still taken and leaves
    // 262288.
    while (!broken_ && out.size() < soft_limit) {
        const std::uint8_t* data = nullptr;
        const auto count = nghttp2_session_mem_send(session_, &data);
        if (count < 0) {
            broken_ = true;
            break;
        }
        if (count == 0) {
            break;
        }
        // Copied at once: nghttp2 reuses the memory behind `data` on the next send call.
        out.insert(out.end(), data, data + count);
    }
    return events_;
}

bool Http2Session::wants_read() const { return !broken_ && nghttp2_session_want_read(session_) != 0; }

bool Http2Session::wants_write() const { return !broken_ && nghttp2_session_want_write(session_) != 0; }

void Http2Session::answer(std::int32_t stream_id, const CallAnswer& answer)
{
    if (const auto* early = std::get_if<HeadersOnlyAnswer>(&answer)) {
        answer_headers_only(stream_id, early->status, early->extra_headers);
        return;
    }
    const auto& outcome = std::get<UnaryOutcome>(answer);
    // A success is a message followed by trailers. A failure takes one of two shapes, chosen by
    // the outcome: headers, an empty body and trailers, or a single header block.
    if (outcome.status.code == StatusCode::Ok) {
        answer_message(stream_id, outcome.message);
    } else if (outcome.status_in_trailers) {
        answer_in_trailers(stream_id, outcome.status);
    } else {
        answer_headers_only(stream_id, outcome.status, {});
    }
}

void Http2Session::answer_headers_only(std::int32_t stream_id, const Status& status, const CallMetadata& extra_headers)
{
    const StatusHeaders status_headers(status);
    std::vector<nghttp2_nv> headers;
    // Four is the most the front adds itself: ":status", "content-type", "grpc-status" and an
    // optional "grpc-message".
    headers.reserve(4 + extra_headers.size());
    append_response_start(headers);
    status_headers.append_to(headers);
    for (const auto& [name, value] : extra_headers) {
        headers.push_back(header(name, value));
    }
    // Without a data provider nghttp2 sets END_STREAM on the HEADERS frame, so the status arrives
    // in the only header block of the response.
    nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(), nullptr);
}

void Http2Session::answer_message(std::int32_t stream_id, std::span<const std::uint8_t> message)
{
    auto body = std::make_unique<OutgoingBody>();
    body->bytes.resize(message_prefix_bytes + message.size());
    const std::span<std::uint8_t> framed(body->bytes);
    // The 0 marks the message as uncompressed. The length field has 32 bits, so the message must
    // be smaller than 4 GiB; an empty one still sends its prefix.
    write_message_prefix(framed.first<message_prefix_bytes>(), {0, static_cast<std::uint32_t>(message.size())});
    std::copy(message.begin(), message.end(), framed.subspan(message_prefix_bytes).begin());
    submit_with_body(stream_id, std::move(body));
}

void Http2Session::answer_in_trailers(std::int32_t stream_id, Status status)
{
    auto body = std::make_unique<OutgoingBody>();
    body->trailer_status = std::move(status);
    submit_with_body(stream_id, std::move(body));
}

void Http2Session::submit_with_body(std::int32_t stream_id, std::unique_ptr<OutgoingBody> body)
{
    std::vector<nghttp2_nv> headers;
    append_response_start(headers);
    nghttp2_data_provider provider{};
    // Moving the unique_ptr into bodies_ later does not move the body itself, so this raw pointer
    // stays valid until drop_body() erases the entry.
    provider.source.ptr = body.get();
    provider.read_callback = &Callbacks::read_body;
    body->pending_answer_bytes = &pending_answer_bytes_;
    const std::size_t size = body->bytes.size();
    // Submitting does not call read_body, so the body can be stored and counted afterwards. When
    // nghttp2 refuses the response, the body is freed on return and the count stays untouched.
    if (nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(), &provider) == 0) {
        bodies_[stream_id] = std::move(body);
        pending_answer_bytes_ += size;
    }
}

// Queues a GOAWAY; once it has been sent, wants_read() and wants_write() both turn false and the
// connection can close. Streams still open are not waited for.
void Http2Session::terminate(std::uint32_t error_code)
{
    if (nghttp2_session_terminate_session(session_, error_code) != 0) {
        broken_ = true;
    }
}

void Http2Session::go_away() { terminate(NGHTTP2_NO_ERROR); }

// Gives window back to one stream only. The connection's window is credited separately, so the two
// can be released at different moments; the resulting WINDOW_UPDATE frames leave with a later
// drain_output().
void Http2Session::consume_stream(std::int32_t stream_id, std::size_t bytes)
{
    if (bytes > 0) {
        nghttp2_session_consume_stream(session_, stream_id, bytes);
    }
}

// Bytes of a stream that has closed must still be credited here, or the connection's window
// shrinks for all the other streams.
void Http2Session::consume_connection(std::size_t bytes)
{
    if (bytes > 0) {
        nghttp2_session_consume_connection(session_, bytes);
    }
}

void Http2Session::drop_body(std::int32_t stream_id)
{
    const auto found = bodies_.find(stream_id);
    // Streams that were never answered, or were answered with headers alone, have no body.
    if (found == bodies_.end()) {
        return;
    }
    // Only the unsent rest is taken off, as read_body has already subtracted what went out: a
    // 305-byte body closed after 100 bytes gives back 205.
    pending_answer_bytes_ -= found->second->bytes.size() - found->second->sent;
    bodies_.erase(found);
}

}  // namespace quillmarsh::api::front
