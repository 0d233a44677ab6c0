/*
 * Wraps an nghttp2 client session that has no socket: calls queue frames, their bytes collect in
 * `output_`, and the caller carries them to the server and brings the answer back. Incoming bytes
 * run the callbacks, which fill one response per stream in `responses_`. Body data is held in
 * `pending_data_` until nghttp2 asks for it, possibly long after the call that submitted it, when
 * the server's window opens.
 */
#include "h2_client/h2_client_session.hpp"

#include "h2_client/client_error.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace qm_test {

namespace {

// nghttp2 takes non-const pointers but does not write through them. The entry only points into the
// strings, so the headers must outlive the submit call, where nghttp2 makes its own copies.
nghttp2_nv header(const std::string& name, const std::string& value)
{
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> to_nv(const Headers& headers)
{
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : headers) {
        nv.push_back(header(name, value));
    }
    return nv;
}

// Throws what nghttp2 says when it refuses to submit `what`.
void submitted(int result, const char* what)
{
    if (result < 0) {
        throw H2ClientError(std::string("cannot submit ") + what + ": " + nghttp2_strerror(result));
    }
}

}  // namespace

std::optional<std::string> RawResponse::header(const std::string& name, bool in_trailers) const
{
    // The first match wins when a name is repeated, and the comparison is case-sensitive; HTTP/2
    // field names are lowercase.
    for (const auto& [key, value] : in_trailers ? trailers : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

struct H2ClientSession::Callbacks {
    static H2ClientSession& self(void* user_data) { return *static_cast<H2ClientSession*>(user_data); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data)
    {
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        RawResponse& response = self(user_data).responses_[frame->hd.stream_id];
        // The block that opens the response goes to the headers; a later block on the same stream
        // counts as trailers.
        Headers& target = frame->headers.cat == NGHTTP2_HCAT_RESPONSE ? response.headers : response.trailers;
        target.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data)
    {
        auto& body = self(user_data).responses_[stream_id].body;
        body.insert(body.end(), data, data + len);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            // Only an RST_STREAM from the server sets this. The code given at stream close is kept
            // apart, because a stream also closes without a reset.
            self(user_data).responses_[frame->hd.stream_id].reset_code = frame->rst_stream.error_code;
        } else if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            self(user_data).settings_received_ = true;
        } else if (frame->hd.type == NGHTTP2_GOAWAY) {
            self(user_data).goaway_received_ = true;
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data)
    {
        auto& response = self(user_data).responses_[stream_id];
        response.closed = true;
        response.close_error_code = error_code;
        return 0;
    }

    // One submitted DATA frame; split only when the server's window allows less.
    static ssize_t read_data(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data)
    {
        auto& pending = *static_cast<PendingData*>(source->ptr);
        // nghttp2 calls again while bytes remain: 10 bytes with room for 4 at a time go out as 4,
        // 4 and 2. An empty submission copies nothing and reaches the end at once, which gives an
        // empty DATA frame.
        const std::size_t count = std::min(length, pending.bytes.size() - pending.sent);
        if (count > 0) {
            std::memcpy(buf, pending.bytes.data() + pending.sent, count);
        }
        pending.sent += count;
        self(user_data).data_bytes_sent_ += count;
        if (pending.sent == pending.bytes.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            // The end of these bytes is not the end of the request: the stream stays open for more
            // data or trailers.
            if (!pending.end_stream) {
                *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
        }
        return static_cast<ssize_t>(count);
    }
};

H2ClientSession::H2ClientSession(const H2ClientOptions& options)
{
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Until the server's SETTINGS arrive, nghttp2 limits open streams by this value; further ones
    // would wait in its queue instead of being sent.
    nghttp2_option_set_peer_max_concurrent_streams(option, options.streams_before_settings);
    // Header lists far over the server's cap are sent as asked, to see them refused.
    nghttp2_option_set_max_send_header_block_length(option, 1024 * 1024);
    // The session keeps `this` as the callbacks' user data, so the object must stay at its
    // address. The option and callback objects are copied and can be freed straight away.
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    std::vector<nghttp2_settings_entry> settings;
    if (options.initial_window) {
        settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options.initial_window});
    }
    // Submitted even when empty, since HTTP/2 requires a SETTINGS frame right after the client's
    // preface.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

void H2ClientSession::change_initial_window(std::uint32_t bytes)
{
    const nghttp2_settings_entry setting{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, bytes};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &setting, 1);
    serialize();
}

H2ClientSession::~H2ClientSession() { nghttp2_session_del(session_); }

std::int32_t H2ClientSession::start_call(const std::string& path, const Headers& extra, bool end_stream)
{
    Headers headers{{":method", "POST"},
                    {":scheme", "http"},
                    {":authority", "localhost"},
                    {":path", path},
                    {"content-type", "application/grpc"},
                    {"te", "trailers"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return open_stream(headers, end_stream);
}

std::int32_t H2ClientSession::open_stream(const Headers& headers, bool end_stream)
{
    const auto nv = to_nv(headers);
    const std::uint8_t flags = end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
    // With -1 nghttp2 assigns the next stream number; a negative result is an error code, which
    // `submitted` turns into an exception.
    const std::int32_t stream_id = nghttp2_submit_headers(session_, flags, -1, nullptr, nv.data(), nv.size(), nullptr);
    submitted(stream_id, "HEADERS");
    // Creates an empty response, so the stream has an entry before the server has sent anything.
    responses_[stream_id];
    serialize();
    return stream_id;
}

void H2ClientSession::send_data(std::int32_t stream_id, std::span<const std::uint8_t> bytes, bool end_stream)
{
    // nghttp2 holds a raw pointer to this data across calls. Owning it through a unique_ptr keeps
    // its address fixed when the container grows.
    auto& pending = pending_data_.emplace_back(
        std::make_unique<PendingData>(PendingData{{bytes.begin(), bytes.end()}, end_stream}));
    nghttp2_data_provider provider{};
    provider.source.ptr = pending.get();
    provider.read_callback = &Callbacks::read_data;
    const std::uint8_t flags = end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
    // nghttp2 accepts one unfinished body per stream, so a second call while the first waits for
    // window space throws.
    submitted(nghttp2_submit_data(session_, flags, stream_id, &provider), "DATA");
    serialize();
}

void H2ClientSession::send_trailers(std::int32_t stream_id, const Headers& trailers)
{
    const auto nv = to_nv(trailers);
    submitted(nghttp2_submit_trailer(session_, stream_id, nv.data(), nv.size()), "trailers");
    serialize();
}

void H2ClientSession::reset(std::int32_t stream_id)
{
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    serialize();
}

void H2ClientSession::serialize()
{
    // The bytes belong to nghttp2 and are valid only until its next send call, so each piece is
    // copied at once. Zero means nothing can be sent now and a negative value is an error; both
    // end the loop.
    for (;;) {
        const std::uint8_t* data = nullptr;
        const auto count = nghttp2_session_mem_send(session_, &data);
        if (count <= 0) {
            return;
        }
        output_.insert(output_.end(), data, data + count);
    }
}

std::vector<std::uint8_t> H2ClientSession::take_output()
{
    // Reading can queue acknowledgements and window updates that no other call has serialised yet.
    serialize();
    return std::exchange(output_, {});
}

bool H2ClientSession::receive(std::span<const std::uint8_t> bytes)
{
    // False means the session itself failed. An error on one stream is answered with frames, which
    // wait for the next serialisation.
    return nghttp2_session_mem_recv(session_, bytes.data(), bytes.size()) >= 0;
}

}  // namespace qm_test
