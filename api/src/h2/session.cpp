#include "h2/session.hpp"

#include "h2/stream_limit_advert.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>

namespace quillmarsh::api::h2 {

namespace {

nghttp2_nv header(std::string_view name, std::string_view value)
{
    // nghttp2 copies names and values when the frame is submitted.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> header_fields(const HeaderList& fields)
{
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        nv.push_back(header(name, value));
    }
    return nv;
}

// The payload of the PING that follows the announcing GOAWAY of a drain.
constexpr std::uint8_t drain_ping_payload[8] = {'d', 'r', 'a', 'i', 'n', 'i', 'n', 'g'};

}  // namespace

// The response body of one stream and the trailers that follow it.
struct Session::OutgoingBody {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    std::optional<HeaderList> trailers;
    std::size_t* pending_body_bytes = nullptr;  // the session's count, kept as bytes go out
};

struct Session::Callbacks {
    static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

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

    // A request beyond the stream limit is refused alone (RST_STREAM REFUSED_STREAM), before or
    // after the client has acknowledged the limit; none of its fields is recorded.
    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data)
    {
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        Session& self_ = self(user_data);
        self_.header_block_ = HeaderBlock{frame->hd.stream_id};
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        if (self_.open_streams_.size() >= self_.limits_.max_concurrent_streams) {
            self_.header_block_.refused = true;
            self_.count(&ProtocolTally::refused_streams);
            return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM)
                           == 0
                       ? 0
                       : NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return record([&] {
            self_.open_streams_.insert(frame->hd.stream_id);
            self_.events_.add(StreamBegun{frame->hd.stream_id});
        });
    }

    // Counts the decoded size as fields arrive, before any is kept: over the cap, the stream is
    // reset (nghttp2 sends RST_STREAM and delivers no more of the block) and nothing more of it is
    // recorded.
    static bool within_header_limits(Session& session, std::size_t namelen, std::size_t valuelen)
    {
        HeaderBlock& block = session.header_block_;
        if (block.over_limit) {
            return false;
        }
        block.bytes += namelen + valuelen + 32;
        if (block.bytes > session.limits_.max_header_list_bytes) {
            block.over_limit = true;
            ++session.header_violations_;
            session.count(&ProtocolTally::header_list_resets);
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
        Session& session = self(user_data);
        if (session.header_block_.refused) {
            return 0;  // decoded for the compression state, not kept
        }
        if (!within_header_limits(session, namelen, valuelen)) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return record([&] {
            StreamEvents& events = self(user_data).events_;
            const ByteRange kept_name = events.keep(bytes(name, namelen));
            const ByteRange kept_value = events.keep(bytes(value, valuelen));
            events.add(HeaderField{frame->hd.stream_id, kept_name, kept_value});
        });
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            self(user_data).peer_settings_received_ = true;
        }
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0
            && std::memcmp(frame->ping.opaque_data, drain_ping_payload, sizeof drain_ping_payload) == 0) {
            self(user_data).drain_ping_returned_ = true;
        }
        const HeaderBlock& block = self(user_data).header_block_;
        if (frame->hd.type == NGHTTP2_HEADERS && (block.refused || block.over_limit)
            && block.stream_id == frame->hd.stream_id) {
            return 0;  // the stream is being reset
        }
        return record([&] {
            StreamEvents& events = self(user_data).events_;
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                events.add(HeadersEnded{frame->hd.stream_id});
            }
            if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends_stream) {
                events.add(RequestEnded{frame->hd.stream_id});
            }
        });
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data)
    {
        return record([&] {
            StreamEvents& events = self(user_data).events_;
            events.add(DataReceived{stream_id, events.keep(bytes(data, len))});
        });
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data)
    {
        return record([&] {
            self(user_data).open_streams_.erase(stream_id);
            self(user_data).drop_body(stream_id);
            self(user_data).events_.add(StreamClosed{stream_id});
        });
    }

    // A response that ended while the client is still sending: the rest of the request is not
    // wanted, so the stream is reset with NO_ERROR, as HTTP/2 allows.
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data)
    {
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
            self(user_data).tally_.count_goaway(frame->goaway.error_code);
        }
        const bool data_or_headers = frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS;
        if (data_or_headers && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0
            && nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*)
    {
        auto& body = *static_cast<OutgoingBody*>(source->ptr);
        const std::size_t count = std::min(length, body.bytes.size() - body.sent);
        if (count > 0) {
            std::memcpy(buf, body.bytes.data() + body.sent, count);
            body.sent += count;
            *body.pending_body_bytes -= count;
        }
        if (body.sent == body.bytes.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            if (body.trailers) {
                *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                if (submit_trailers(session, stream_id, *body.trailers) != 0) {
                    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                }
            }
        }
        return static_cast<ssize_t>(count);
    }

    static int submit_trailers(nghttp2_session* session, std::int32_t stream_id, const HeaderList& trailers) noexcept
    {
        try {
            const std::vector<nghttp2_nv> fields = header_fields(trailers);
            return nghttp2_submit_trailer(session, stream_id, fields.data(), fields.size());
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
                throw std::bad_alloc();
            }
            using C = Session::Callbacks;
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

Session::Session(const SessionLimits& limits, std::uint32_t connection_window_bytes, ProtocolTally& tally)
    : limits_(limits), tally_(tally)
{
    if (nghttp2_session_server_new2(&session_, &session_callbacks(), this, &session_options()) != 0) {
        throw std::bad_alloc();
    }
    // The server preface: the limits every client must keep to, then the connection's window. The
    // stream limit is added to the frame as it goes out (advertise_stream_limit).
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_header_list_bytes)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.initial_stream_window_bytes},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0
        || nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 static_cast<std::int32_t>(connection_window_bytes))
               != 0) {
        nghttp2_session_del(session_);
        throw std::bad_alloc();
    }
}

Session::~Session() { nghttp2_session_del(session_); }

const StreamEvents& Session::receive(std::span<const std::uint8_t> bytes)
{
    events_.clear();
    if (broken_) {
        return events_;
    }
    const auto result = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    if (result == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        broken_ = true;
    } else if (result < 0) {
        terminate(NGHTTP2_PROTOCOL_ERROR);
    } else if (draining_ && drain_ping_returned_) {
        finish_drain();
    }
    if (result >= 0 && header_violations_ >= limits_.header_violations_before_goaway && !calm_asked_) {
        // A client that keeps sending oversized headers: the streams already open finish.
        calm_asked_ = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
    }
    return events_;
}

const StreamEvents& Session::drain_output(std::vector<std::uint8_t>& out, std::size_t soft_limit)
{
    events_.clear();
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
        const std::size_t start = out.size();
        out.insert(out.end(), data, data + count);
        if (!stream_limit_advertised_) {
            stream_limit_advertised_ = true;
            // Without the limit in its first frame, the client may open streams nghttp2 would end
            // the connection for: that session is not the one this server means to run.
            if (!advertise_stream_limit(out, start, limits_.max_concurrent_streams)) {
                this->count(&ProtocolTally::unadvertised_stream_limits);
                terminate(NGHTTP2_INTERNAL_ERROR);
            }
        }
    }
    return events_;
}

bool Session::wants_read() const { return !broken_ && nghttp2_session_want_read(session_) != 0; }

bool Session::wants_write() const { return !broken_ && nghttp2_session_want_write(session_) != 0; }

void Session::respond(std::int32_t stream_id, Response response)
{
    const std::vector<nghttp2_nv> headers = header_fields(response.headers);
    int submitted = 0;
    if (response.body.empty() && !response.trailers) {
        submitted = nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(), nullptr);
    } else {
        auto body = std::make_unique<OutgoingBody>();
        body->bytes = std::move(response.body);
        body->trailers = std::move(response.trailers);
        body->pending_body_bytes = &pending_body_bytes_;
        nghttp2_data_provider provider{};
        provider.source.ptr = body.get();
        provider.read_callback = &Callbacks::read_body;
        const std::size_t size = body->bytes.size();
        submitted = nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(), &provider);
        if (submitted == 0) {
            bodies_[stream_id] = std::move(body);
            pending_body_bytes_ += size;
        }
    }
    if (submitted != 0) {
        // The caller takes the stream as answered: it must not wait for an answer that never goes.
        count(&ProtocolTally::unsubmitted_responses);
        if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR) != 0) {
            terminate(NGHTTP2_INTERNAL_ERROR);
        }
    }
}

void Session::terminate(std::uint32_t error_code)
{
    if (nghttp2_session_terminate_session(session_, error_code) != 0) {
        broken_ = true;
    }
}

void Session::go_away() { terminate(NGHTTP2_NO_ERROR); }

void Session::begin_drain()
{
    if (draining_ || broken_) {
        return;
    }
    draining_ = true;
    if (nghttp2_submit_shutdown_notice(session_) != 0
        || nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, drain_ping_payload) != 0) {
        finish_drain();
    }
}

void Session::finish_drain()
{
    if (drain_finished_ || broken_) {
        return;
    }
    drain_finished_ = true;
    if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0)
        != 0) {
        terminate(NGHTTP2_NO_ERROR);
    }
}

void Session::count(std::atomic<std::uint64_t> ProtocolTally::*event)
{
    (tally_.*event).fetch_add(1, std::memory_order_relaxed);
}

void Session::consume_stream(std::int32_t stream_id, std::size_t bytes)
{
    if (bytes > 0) {
        nghttp2_session_consume_stream(session_, stream_id, bytes);
    }
}

void Session::consume_connection(std::size_t bytes)
{
    if (bytes > 0) {
        nghttp2_session_consume_connection(session_, bytes);
    }
}

void Session::drop_body(std::int32_t stream_id)
{
    const auto found = bodies_.find(stream_id);
    if (found == bodies_.end()) {
        return;
    }
    pending_body_bytes_ -= found->second->bytes.size() - found->second->sent;
    bodies_.erase(found);
}

}  // namespace quillmarsh::api::h2
