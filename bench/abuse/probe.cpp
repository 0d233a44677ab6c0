#include "probe.hpp"

#include "raw_connection.hpp"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

namespace qmabuse {

struct Probe::Call {
    Bytes body;
    std::size_t sent = 0;
    std::int32_t stream_id = 0;
    bool closed = false;
    std::optional<int> status;
    std::string message;
};

namespace {

using Call = Probe::Call;

struct Link {
    int fd;
    Call* call;
};

nghttp2_nv header(std::string_view name, std::string_view value)
{
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

ssize_t send_bytes(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user)
{
    const ssize_t written = ::send(static_cast<Link*>(user)->fd, data, length, MSG_NOSIGNAL);
    if (written < 0) {
        return errno == EAGAIN || errno == EINTR ? NGHTTP2_ERR_WOULDBLOCK : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return written;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user)
{
    Call* call = static_cast<Link*>(user)->call;
    if (call == nullptr || frame->hd.stream_id != call->stream_id) {
        return 0;
    }
    const std::string_view field(reinterpret_cast<const char*>(name), name_length);
    const std::string text(reinterpret_cast<const char*>(value), value_length);
    if (field == "grpc-status") {
        call->status = std::atoi(text.c_str());
    } else if (field == "grpc-message") {
        call->message = text;
    }
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user)
{
    Call* call = static_cast<Link*>(user)->call;
    if (call != nullptr && stream_id == call->stream_id) {
        call->closed = true;
        if (!call->status && error_code != 0) {
            call->message = "stream reset, error code " + std::to_string(error_code);
        }
    }
    return 0;
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*)
{
    Call* call = static_cast<Call*>(source->ptr);
    const std::size_t count = std::min(length, call->body.size() - call->sent);
    std::memcpy(buffer, call->body.data() + call->sent, count);
    call->sent += count;
    if (call->sent == call->body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(count);
}

}  // namespace

std::string ProbeResult::describe() const
{
    const std::string time = std::to_string(took.count()) + " ms";
    if (!status) {
        return "none: " + message + " (" + time + ")";
    }
    if (*status == 0) {
        return "0 (" + time + ")";
    }
    return std::to_string(*status) + " \"" + message.substr(0, 80) + "\" (" + time + ")";
}

Probe::Probe(std::uint16_t port, std::string client_ip) : fd_(connect_loopback(port)), client_ip_(std::move(client_ip))
{
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, send_bytes);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_client_new(&session_, callbacks, nullptr);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Probe::~Probe()
{
    nghttp2_session_del(session_);
    ::close(fd_);
}

ProbeResult Probe::get(std::chrono::milliseconds timeout)
{
    const auto start = Clock::now();
    Call call;
    call.body = get_request(client_ip_);
    const nghttp2_nv headers[] = {
        header(":method", "POST"),
        header(":scheme", "http"),
        header(":path", "/trafficstats.ClientData/get"),
        header(":authority", "127.0.0.1:20051"),
        header("content-type", "application/grpc"),
        header("te", "trailers"),
    };
    nghttp2_data_provider body{};
    body.source.ptr = &call;
    body.read_callback = read_body;
    call.stream_id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, nullptr);
    ProbeResult result;
    if (call.stream_id < 0 || !exchange(start + timeout, call)) {
        result.message = failure_.empty() ? "timed out" : failure_;
    } else {
        result.status = call.status;
        result.message = call.message;
        if (!call.status) {
            result.message = call.message.empty() ? "no grpc-status" : call.message;
        }
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

// Sends and receives until the call's stream has closed; false on time-out or a lost connection.
bool Probe::exchange(Clock::time_point until, const Call& call)
{
    Link link{fd_, const_cast<Call*>(&call)};
    nghttp2_session_set_user_data(session_, &link);
    while (!call.closed) {
        if (nghttp2_session_send(session_) != 0) {
            failure_ = "connection lost while sending";
            return false;
        }
        const auto now = Clock::now();
        if (now >= until) {
            failure_ = "timed out";
            return false;
        }
        pollfd watched{fd_, static_cast<short>(POLLIN | (nghttp2_session_want_write(session_) ? POLLOUT : 0)), 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (::poll(&watched, 1, static_cast<int>(std::clamp<long long>(wait, 1, 100))) <= 0
            || !(watched.revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        std::uint8_t buffer[64 * 1024];
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
            failure_ = "connection closed by the server";
            return false;
        }
        if (count > 0 && nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(count)) < 0) {
            failure_ = "HTTP/2 protocol error";
            return false;
        }
    }
    return true;
}

ProbeResult probe_new_connection(std::uint16_t port, const std::string& client_ip, std::chrono::milliseconds timeout)
{
    try {
        Probe probe(port, client_ip);
        return probe.get(timeout);
    } catch (const std::exception& error) {
        ProbeResult result;
        result.message = error.what();
        return result;
    }
}

}  // namespace qmabuse
