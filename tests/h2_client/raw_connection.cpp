/*
 * Drives a non-blocking socket through two byte queues: queue() appends to output_, and pump() or
 * exchange() writes from its front and collects what the server sent in input_. Each read ends by
 * cutting input_ into whole frames, which update the counters and the flow control windows and may
 * queue answers. Those answers leave only on a later write. Once closed_ holds a time, both loops
 * do nothing more. Sending DATA does not charge the windows by itself; the caller does so with
 * spend_window().
 */
#include "h2_client/raw_connection.hpp"

#include "h2_client/loopback.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qm_test {

RawConnection::RawConnection(std::uint16_t port, int receive_buffer_bytes)
    : fd_(connect_loopback(port, {.receive_buffer_bytes = receive_buffer_bytes, .non_blocking = true}))
{}

RawConnection::~RawConnection()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RawConnection::send_preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings)
{
    output_.insert(output_.end(), client_preface.begin(), client_preface.end());
    Bytes payload;
    for (const auto& [id, value] : settings) {
        // The id goes out high byte first, so 0x0102 becomes 01 02.
        payload.push_back(static_cast<std::uint8_t>(id >> 8));
        payload.push_back(static_cast<std::uint8_t>(id));
        append_u32(payload, value);
    }
    queue(frame(FrameType::settings, 0, 0, payload));
}

void RawConnection::pump(Clock::time_point until, bool read, bool stop_when_written)
{
    while (!closed_) {
        const auto now = Clock::now();
        // An empty queue ends the call at once with `stop_when_written`; otherwise reading goes on
        // until the deadline.
        if (output_.empty() && (stop_when_written || now >= until)) {
            return;
        }
        // The deadline also wins over unsent output, which stays queued for a later call.
        if (now >= until) {
            return;
        }
        // POLLOUT is asked for only while output is queued: an idle socket is usually writable, so
        // poll would return at once and the loop would spin.
        pollfd watched{fd_, static_cast<short>((read ? POLLIN : 0) | (output_.empty() ? 0 : POLLOUT)), 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // The cast above rounds down, so less than 1 ms left gives 0 and is raised to 1. With 250
        // ms left the wait is 100 ms, after which the loop looks at the clock again.
        const int ready = ::poll(&watched, 1, static_cast<int>(std::clamp<long long>(wait, 1, 100)));
        if (ready <= 0) {
            continue;
        }
        if (watched.revents & (POLLERR | POLLHUP)) {
            // With reading on, recv first drains what arrived before the hang-up and then decides
            // whether the connection has ended. With reading off nothing would call recv, so the
            // end is recorded here.
            if (read) {
                read_available();
            } else {
                closed_ = Clock::now();
            }
            if (closed_) {
                return;
            }
        }
        if ((watched.revents & POLLIN) && read) {
            read_available();
        }
        if ((watched.revents & POLLOUT) && !output_.empty()) {
            // MSG_NOSIGNAL makes a write to a gone peer fail with an error instead of raising
            // SIGPIPE. A partial write removes only the bytes the kernel took.
            const ssize_t written = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
            if (written > 0) {
                output_.erase(output_.begin(), output_.begin() + written);
            } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                closed_ = Clock::now();
            }
        }
    }
}

void RawConnection::exchange(std::chrono::milliseconds wait)
{
    if (closed_) {
        return;
    }
    pollfd watched{fd_, static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT)), 0};
    // A timeout and a failed poll both end the round with the queues untouched.
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) {
        return;
    }
    if ((watched.revents & POLLOUT) && !output_.empty()) {
        const ssize_t written = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
        if (written > 0) {
            output_.erase(output_.begin(), output_.begin() + written);
        }
    }
    if (watched.revents & (POLLIN | POLLHUP | POLLERR)) {
        read_available();
    }
}

void RawConnection::read_available()
{
    std::uint8_t buffer[64 * 1024];
    // Loops until the socket is drained; on this non-blocking socket that shows as EAGAIN.
    for (;;) {
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count > 0) {
            input_.insert(input_.end(), buffer, buffer + count);
            continue;
        }
        // Zero is the server's orderly end of stream. EAGAIN and EINTR only end this round of
        // reading.
        if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
            closed_ = Clock::now();
        }
        break;
    }
    // Runs after a close too, so frames that came just before it are still counted.
    parse_frames();
}

void RawConnection::parse_frames()
{
    std::size_t offset = 0;
    while (input_.size() - offset >= frame_header_bytes) {
        const std::span<const std::uint8_t> header(input_.data() + offset, frame_header_bytes);
        // The length is 24 bits, high byte first: 00 01 02 means 258 payload bytes.
        const std::size_t length =
            static_cast<std::size_t>(header[0]) << 16 | static_cast<std::size_t>(header[1]) << 8 | header[2];
        // A frame cut off by the end of the read stays in input_ until the rest arrives.
        if (input_.size() - offset < frame_header_bytes + length) {
            break;
        }
        // The mask drops the reserved top bit of the stream id. The payload span points into
        // input_, so on_frame must not change that buffer.
        on_frame(static_cast<FrameType>(header[3]), header[4], read_u32(header.subspan(5)) & 0x7fffffffu,
                 std::span<const std::uint8_t>(input_.data() + offset + frame_header_bytes, length));
        offset += frame_header_bytes + length;
    }
    // Erased once, after the loop, because the spans and `offset` refer to the buffer as it was.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void RawConnection::on_frame(FrameType type, std::uint8_t flags, std::uint32_t stream_id,
                             std::span<const std::uint8_t> payload)
{
    switch (type) {
        case FrameType::settings:
            // An acknowledgement carries no values and is not answered in turn.
            if (flags & frame_flags::ack) {
                break;
            }
            // Six bytes make one setting; a shorter remainder is ignored, so 14 bytes yield two
            // settings.
            for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
                const auto id = static_cast<std::uint16_t>(payload[i] << 8 | payload[i + 1]);
                const std::uint32_t value = read_u32(payload.subspan(i + 2));
                // Later SETTINGS leave the recorded values alone but still move the initial window
                // below. The flag is set after the loop so that the whole first frame is recorded.
                if (!frames_.settings_received) {
                    frames_.settings[id] = value;
                }
                if (id == settings_initial_window_size) {
                    initial_stream_window_ = value;
                }
            }
            frames_.settings_received = true;
            queue(frame(FrameType::settings, frame_flags::ack, 0));
            break;
        case FrameType::window_update:
            if (payload.size() == 4) {
                ++frames_.window_updates;
                const std::uint32_t increment = read_u32(payload) & 0x7fffffffu;
                if (stream_id == 0) {
                    connection_window_ += increment;
                } else {
                    stream_window_delta_[stream_id] += increment;
                }
            }
            break;
        case FrameType::headers: ++frames_.headers; break;
        case FrameType::data: frames_.data_bytes += payload.size(); break;
        case FrameType::rst_stream:
            if (payload.size() == 4) {
                frames_.resets[stream_id] = read_u32(payload);
            }
            break;
        case FrameType::goaway:
            // The error code follows the four bytes of the last stream id.
            if (payload.size() >= 8) {
                frames_.goaway_code = read_u32(payload.subspan(4));
            }
            break;
        case FrameType::ping:
            // The answer carries the same payload back, as the protocol requires.
            if (!(flags & frame_flags::ack)) {
                queue(frame(FrameType::ping, frame_flags::ack, 0, payload));
            }
            break;
        default: break;
    }
}

std::int64_t RawConnection::send_window(std::uint32_t stream_id) const
{
    const auto delta = stream_window_delta_.find(stream_id);
    // Keeping only the difference per stream lets a new initial window apply to open streams as
    // well. After 1000 bytes spent, 65535 gives 64535; if the server then sets 0, the result is
    // -1000, hence the signed type.
    const std::int64_t stream = initial_stream_window_ + (delta == stream_window_delta_.end() ? 0 : delta->second);
    return std::min(stream, connection_window_);
}

void RawConnection::spend_window(std::uint32_t stream_id, std::size_t bytes)
{
    const auto amount = static_cast<std::int64_t>(bytes);
    // DATA counts against both windows, so both are charged. Nothing stops them from going below
    // zero.
    connection_window_ -= amount;
    stream_window_delta_[stream_id] -= amount;
}

}  // namespace qm_test
