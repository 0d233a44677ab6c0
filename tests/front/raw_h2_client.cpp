/*
 * Drives an nghttp2 client session over one blocking loopback socket. Calls submit frames to the
 * session, and flush moves the bytes it serializes onto the socket. In the other direction
 * read_once feeds received bytes to the session, whose callbacks file headers, body, trailers and
 * resets in responses_ by stream id. The constructor finishes the SETTINGS exchange before a test
 * can start a call, and the awaiting methods repeat read_once until the state they need appears.
 * Everything runs on the calling thread, so replies are noticed during those reads.
 */
#include "raw_h2_client.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillmarsh::api::front::testing {

namespace {

// Borrows both strings without copying them. The casts are there because nghttp2's fields are
// non-const; with no flags set, nghttp2 makes its own copies on submission.
nghttp2_nv header(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// The result points into `headers`, which must stay alive and unchanged until the submit call
// returns.
std::vector<nghttp2_nv> to_nv(const Headers& headers) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : headers) {
        nv.push_back(header(name, value));
    }
    return nv;
}

}  // namespace

// Returns a copy of the first match when a name is repeated. The comparison is case-sensitive, and
// HTTP/2 field names are lowercase.
std::optional<std::string> RawResponse::header(const std::string& name, bool in_trailers) const {
    for (const auto& [key, value] : in_trailers ? trailers : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// The caller owns the returned descriptor. A failed socket or connect call throws instead of
// returning a negative value.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds read_timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
    timeval timeout{};
    // Splits milliseconds into seconds and microseconds: 1500 gives tv_sec 1 and tv_usec 500000.
    timeout.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Small frames leave at once instead of being held back to be merged with later ones.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Static functions, as nghttp2's C interface needs; user_data is the client that the constructor
// registered. Nesting gives them access to its private members.
struct RawH2Client::Callbacks {
    static RawH2Client& self(void* user_data) { return *static_cast<RawH2Client*>(user_data); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        RawResponse& response = self(user_data).responses_[frame->hd.stream_id];
        // The first header block is the response and a later one is the trailers. A headers-only
        // gRPC failure therefore has its grpc-status in `headers`.
        Headers& target = frame->headers.cat == NGHTTP2_HCAT_RESPONSE ? response.headers : response.trailers;
        target.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        auto& body = self(user_data).responses_[stream_id].body;
        // One DATA frame may arrive in several chunks, so each is appended.
        body.insert(body.end(), data, data + len);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            // An acknowledgement of the client's own SETTINGS is skipped below, since it carries
            // none of the server's limits.
            self(user_data).responses_[frame->hd.stream_id].reset_code = frame->rst_stream.error_code;
        } else if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            self(user_data).settings_received_ = true;
        } else if (frame->hd.type == NGHTTP2_GOAWAY) {
            self(user_data).goaway_received_ = true;
        }
        return 0;
    }

    // Runs for a normal end and for a reset from either side, so `closed` alone does not mean
    // success.
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        self(user_data).responses_[stream_id].closed = true;
        return 0;
    }

    static ssize_t read_data(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto& pending = *static_cast<PendingData*>(source->ptr);
        // The payload is handed over in a single call, so it has to fit the length nghttp2 offers.
        if (pending.bytes.size() > length) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;  // the tests send frames that fit
        }
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (!pending.bytes.empty()) {
            std::memcpy(buf, pending.bytes.data(), pending.bytes.size());
        }
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        // EOF ends this payload; the extra flag leaves the stream open for more DATA or trailers.
        if (!pending.end_stream) {
            *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return static_cast<ssize_t>(pending.bytes.size());
    }
};

RawH2Client::RawH2Client(std::uint16_t port) : fd_(connect_loopback(port)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
    // The session keeps `this` for its callbacks, so the client must stay at one address; copying
    // is deleted.
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session has its own copy of the callback table by now.
    nghttp2_session_callbacks_del(callbacks);
    // A client must open with a SETTINGS frame; an empty one keeps the protocol defaults.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
    // The server's SETTINGS lift the stream limit assumed until they arrive.
    while (!settings_received_ && read_once()) {
    }
}

RawH2Client::~RawH2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
}

std::int32_t RawH2Client::start_call(const std::string& path, const Headers& extra, bool end_stream) {
    Headers headers{{":method", "POST"},
                    {":scheme", "http"},
                    {":authority", "localhost"},
                    {":path", path},
                    {"content-type", "application/grpc"},
                    {"te", "trailers"}};
    // Extra headers are added, not substituted, so repeating a default name sends it twice. The
    // pseudo-headers stay first, as HTTP/2 requires.
    headers.insert(headers.end(), extra.begin(), extra.end());
    const auto nv = to_nv(headers);
    const std::uint8_t flags = end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
    // The id -1 makes nghttp2 open a new stream with the next odd id: 1, 3, 5.
    const std::int32_t stream_id =
        nghttp2_submit_headers(session_, flags, -1, nullptr, nv.data(), nv.size(), nullptr);
    EXPECT_GT(stream_id, 0);
    responses_[stream_id];
    flush();
    return stream_id;
}

void RawH2Client::send_data(std::int32_t stream_id, std::span<const std::uint8_t> bytes, bool end_stream) {
    auto& pending = pending_data_[stream_id];
    // nghttp2 reads the payload through a raw pointer while flush serializes it, so it lives on
    // the heap under its stream id. The next send on that stream frees it, so the earlier one must
    // have been sent by then.
    pending = std::make_unique<PendingData>(PendingData{{bytes.begin(), bytes.end()}, end_stream});
    nghttp2_data_provider provider{};
    provider.source.ptr = pending.get();
    provider.read_callback = &Callbacks::read_data;
    const std::uint8_t flags = end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
    ASSERT_EQ(nghttp2_submit_data(session_, flags, stream_id, &provider), 0);
    flush();
}

void RawH2Client::send_trailers(std::int32_t stream_id, const Headers& trailers) {
    const auto nv = to_nv(trailers);
    // Trailers end the client's side of the stream, so earlier DATA must have been sent without
    // end_stream.
    ASSERT_EQ(nghttp2_submit_trailer(session_, stream_id, nv.data(), nv.size()), 0);
    flush();
}

void RawH2Client::reset(std::int32_t stream_id) {
    // Sending the reset closes the stream locally during flush, so `closed` becomes true without a
    // reply, while reset_code stays empty.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    flush();
}

void RawH2Client::send_raw(std::span<const std::uint8_t> bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a process-ending
    // SIGPIPE.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

void RawH2Client::flush() {
    for (;;) {
        const std::uint8_t* data = nullptr;
        // The bytes belong to the session and last until the next call. Zero means nothing is left
        // to send.
        const auto count = nghttp2_session_mem_send(session_, &data);
        if (count <= 0) {
            return;
        }
        if (::send(fd_, data, static_cast<std::size_t>(count), MSG_NOSIGNAL) != count) {
            connection_closed_ = true;
            return;
        }
    }
}

// Performs one recv and returns true if the session accepted the bytes. A timeout or invalid
// HTTP/2 also fails the test, while a closed connection just sets connection_closed_.
bool RawH2Client::read_once() {
    std::uint8_t buffer[16384];
    const auto count = ::recv(fd_, buffer, sizeof buffer, 0);
    // This is how the receive timeout set in connect_loopback shows up.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ADD_FAILURE() << "timed out waiting for the server";
        return false;
    }
    if (count <= 0) {
        connection_closed_ = true;
        return false;
    }
    if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(count)) < 0) {
        ADD_FAILURE() << "the server sent bytes that are not HTTP/2";
        return false;
    }
    // Sends what the session queued in reply, such as SETTINGS acknowledgements and the window
    // updates without which a large body would stall.
    flush();
    return true;
}

RawResponse RawH2Client::await_response(std::int32_t stream_id) {
    while (!responses_[stream_id].closed && !connection_closed_) {
        if (!read_once()) {
            break;
        }
    }
    EXPECT_TRUE(responses_[stream_id].closed) << "stream " << stream_id << " did not end";
    return responses_[stream_id];
}

bool RawH2Client::await_connection_closed() {
    while (!connection_closed_) {
        // A failed read with the connection still open means a timeout or bad bytes, not the close
        // being waited for.
        if (!read_once() && !connection_closed_) {
            return false;
        }
    }
    return true;
}

// Writes the flag, then the length in big-endian order: 300 bytes gives 00 00 01 2C before the
// message.
std::vector<std::uint8_t> grpc_frame(std::span<const std::uint8_t> message, std::uint8_t flag) {
    const auto length = static_cast<std::uint32_t>(message.size());
    std::vector<std::uint8_t> frame{flag, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace quillmarsh::api::front::testing
