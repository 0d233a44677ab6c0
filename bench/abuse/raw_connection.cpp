/*
 * Builds HTTP/2 frames, HPACK header blocks and gRPC messages as plain bytes, and drives one
 * loopback TCP connection that carries them. Callers queue bytes into an output buffer, and
 * nothing reaches the socket until pump or exchange runs. Both also read: received bytes collect
 * in an input buffer, complete frames are cut from it, and the handler updates counters and
 * flow-control windows or queues a reply in the same output buffer. The preface must be queued
 * before other bytes. Once the close time is set, pump and exchange do nothing more.
 */
#include "raw_connection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace qmabuse {

namespace {

constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t frame_header_bytes = 9;

// Big-endian, as HTTP/2 fields and the gRPC length prefix need; the varints below run the other
// way, low bits first.
void put_u32(Bytes& out, std::uint32_t value)
{
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// The caller must supply at least four bytes. Going through uint8_t first stops a byte such as
// 0xff from sign-extending over the others where char is signed.
std::uint32_t get_u32(std::string_view bytes)
{
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 24
           | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 16
           | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 8
           | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3]));
}

// Protobuf varint: seven bits a byte, lowest group first, with the top bit set while more follow.
// 300 gives 0xac (44 plus the flag) and then 0x02; zero still gives one byte.
void put_varint(Bytes& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

}  // namespace

Bytes frame(FrameType type, std::uint8_t flags, std::uint32_t stream_id, std::string_view payload)
{
    Bytes out;
    out.reserve(frame_header_bytes + payload.size());
    // The length field has 24 bits, so only the low three bytes are written: a 300-byte payload
    // gives 00 01 2c. It counts the payload alone, not the nine header bytes.
    const auto length = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>(length >> 16));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    // The top bit of the stream id is reserved in HTTP/2 and is sent as zero.
    put_u32(out, stream_id & 0x7fffffffu);
    out.append(payload);
    return out;
}

// HPACK integer: a value below the prefix limit shares the first byte with first_bits, and a
// larger one fills the prefix and continues in seven-bit groups. With a 4-bit prefix the limit is
// 15, so 4 is the single byte 04, while 31 becomes 0f followed by 16, or 10 in hex. A value equal
// to the limit still needs a following 00, because a full prefix announces more bytes.
void hpack_integer(Bytes& out, std::uint8_t first_bits, int prefix_bits, std::uint64_t value)
{
    const std::uint64_t limit = (1u << prefix_bits) - 1;
    if (value < limit) {
        out.push_back(static_cast<char>(first_bits | value));
        return;
    }
    out.push_back(static_cast<char>(first_bits | limit));
    value -= limit;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void hpack_string(Bytes& out, std::string_view text)
{
    hpack_integer(out, 0x00, 7, text.size());  // no Huffman coding
    out.append(text);
}

// The indexes 4, 1 and 31 name entries of the HPACK static table, so just the values are spelled
// out. The pseudo-headers come first, since HTTP/2 requires them before regular fields. The result
// is a bare block, which the caller still has to wrap in a HEADERS frame.
Bytes grpc_request_headers(std::string_view path)
{
    Bytes block;
    block.push_back(static_cast<char>(0x83));  // :method POST
    block.push_back(static_cast<char>(0x86));  // :scheme http
    hpack_integer(block, 0x00, 4, 4);          // :path, literal not indexed
    hpack_string(block, path);
    hpack_integer(block, 0x00, 4, 1);  // :authority
    hpack_string(block, "127.0.0.1:20051");
    hpack_integer(block, 0x00, 4, 31);  // content-type
    hpack_string(block, "application/grpc");
    block.push_back(0x00);  // te, literal name
    hpack_string(block, "te");
    hpack_string(block, "trailers");
    return block;
}

Bytes grpc_frame(std::string_view message)
{
    // The leading zero byte is the gRPC flag for an uncompressed message; the four length bytes
    // follow it.
    Bytes out(1, '\0');
    put_u32(out, static_cast<std::uint32_t>(message.size()));
    out.append(message);
    return out;
}

Bytes get_request(std::string_view client_ip)
{
    Bytes message(1, 0x0a);  // field 1, length-delimited
    put_varint(message, client_ip.size());
    message.append(client_ip);
    return grpc_frame(message);
}

Bytes top_request(std::int32_t max_results)
{
    Bytes message(1, 0x08);  // field 1, varint; a negative int32 takes ten bytes
    // Widening through int64_t repeats the sign bit, as protobuf does for int32: -1 becomes nine
    // ff bytes and a final 01.
    put_varint(message, static_cast<std::uint64_t>(static_cast<std::int64_t>(max_results)));
    return grpc_frame(message);
}

int connect_loopback(std::uint16_t port, int receive_buffer_bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    // Set before connect because the TCP handshake fixes the window scale from the buffer size.
    // Zero keeps the system default.
    if (receive_buffer_bytes > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, so the connect error is kept first.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "connect");
    }
    // Small frames leave at once instead of waiting to be merged. Non-blocking mode comes after
    // connect, so that connect itself can simply wait, and read_available relies on it to end its
    // loop with EAGAIN.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

RawConnection::RawConnection(std::uint16_t port, int receive_buffer_bytes)
    : fd_(connect_loopback(port, receive_buffer_bytes))
{}

RawConnection::~RawConnection()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Only queues; pump or exchange sends it. Each setting takes six bytes, a 16-bit id and a 32-bit
// value, so id 4 with value 0 is 00 04 00 00 00 00. An empty list still yields a SETTINGS frame,
// which the protocol requires after the preface.
void RawConnection::send_preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings)
{
    output_.append(client_preface);
    Bytes payload;
    for (const auto& [id, value] : settings) {
        payload.push_back(static_cast<char>(id >> 8));
        payload.push_back(static_cast<char>(id));
        put_u32(payload, value);
    }
    output_.append(frame(Settings, 0, 0, payload));
}

// Returns at the deadline even if output is left, which pending_output then shows. With
// stop_when_written it returns as soon as the buffer is empty, and without it an empty buffer
// keeps it reading until the deadline.
void RawConnection::pump(Clock::time_point until, bool read, bool stop_when_written)
{
    while (!closed_) {
        const auto now = Clock::now();
        if (output_.empty() && (stop_when_written || now >= until)) {
            return;
        }
        if (now >= until) {
            return;
        }
        // POLLOUT is asked for only with output waiting, as an idle socket is nearly always
        // writable and poll would return at once. With read off, arriving data stays in the kernel
        // buffer, though poll still reports errors and hang-ups.
        pollfd watched{fd_, static_cast<short>((read ? POLLIN : 0) | (output_.empty() ? 0 : POLLOUT)), 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // A remainder under a millisecond truncates to 0, so the lower bound of 1 avoids spinning.
        // The upper bound of 100 keeps a far deadline within int range.
        const int ready = ::poll(&watched, 1, static_cast<int>(std::clamp<long long>(wait, 1, 100)));
        if (ready <= 0) {
            continue;
        }
        if (watched.revents & (POLLERR | POLLHUP)) {
            // Reading first collects frames the server sent before it hung up; read_available sets
            // the close time when it meets the end or an error.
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
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the process. A short write is normal, and the unsent tail
            // stays queued.
            const ssize_t written = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
            if (written > 0) {
                output_.erase(0, static_cast<std::size_t>(written));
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
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) {
        return;
    }
    // Writing comes before reading, so replies queued by this round's read wait for the next call.
    if ((watched.revents & POLLOUT) && !output_.empty()) {
        const ssize_t written = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
        if (written > 0) {
            output_.erase(0, static_cast<std::size_t>(written));
        }
    }
    if (watched.revents & (POLLIN | POLLHUP | POLLERR)) {
        read_available();
    }
}

void RawConnection::read_available()
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count > 0) {
            input_.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        // A count of 0 is the peer's orderly end, and errno is consulted only for negative counts.
        // EAGAIN means drained; EINTR also leaves the loop, and the next poll reports what
        // remains.
        if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
            closed_ = Clock::now();
        }
        break;
    }
    // Runs after a close as well, so a final GOAWAY or RST_STREAM is still recorded.
    parse_frames();
}

void RawConnection::parse_frames()
{
    std::size_t offset = 0;
    // A partial header or payload stays in input_ until later reads complete it.
    while (input_.size() - offset >= frame_header_bytes) {
        const std::string_view header(input_.data() + offset, frame_header_bytes);
        const std::size_t length = static_cast<std::size_t>(static_cast<std::uint8_t>(header[0])) << 16
                                   | static_cast<std::size_t>(static_cast<std::uint8_t>(header[1])) << 8
                                   | static_cast<std::uint8_t>(header[2]);
        if (input_.size() - offset < frame_header_bytes + length) {
            break;
        }
        // The payload view points into input_, so on_frame must not change that buffer; its
        // replies go to output_ instead.
        on_frame(static_cast<std::uint8_t>(header[3]), static_cast<std::uint8_t>(header[4]),
                 get_u32(header.substr(5)) & 0x7fffffffu,
                 std::string_view(input_.data() + offset + frame_header_bytes, length));
        offset += frame_header_bytes + length;
    }
    input_.erase(0, offset);
}

// Only SETTINGS and PING are answered. Received DATA is counted but no WINDOW_UPDATE goes back, so
// a caller that wants the server to keep sending must queue one itself.
void RawConnection::on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, std::string_view payload)
{
    switch (type) {
        case Settings:
            if (flags & Ack) {
                break;
            }
            for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
                const auto id = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[i]) << 8
                                                           | static_cast<std::uint8_t>(payload[i + 1]));
                const std::uint32_t value = get_u32(payload.substr(i + 2));
                // Just the first SETTINGS is recorded, but a later one still changes the initial
                // stream window below.
                if (!frames_.settings_received) {
                    frames_.settings[id] = value;
                }
                if (id == settings_initial_window_size) {
                    initial_stream_window_ = value;
                }
            }
            frames_.settings_received = true;
            output_.append(frame(Settings, Ack, 0, {}));
            break;
        case WindowUpdate:
            if (payload.size() == 4) {
                ++frames_.window_updates;
                const std::uint32_t increment = get_u32(payload) & 0x7fffffffu;
                if (stream_id == 0) {
                    connection_window_ += increment;
                } else {
                    stream_window_delta_[stream_id] += increment;
                }
            }
            break;
        case Headers: ++frames_.headers; break;
        case Data: frames_.data_bytes += payload.size(); break;
        case RstStream:
            if (payload.size() == 4) {
                frames_.resets[stream_id] = get_u32(payload);
            }
            break;
        case GoAway:
            if (payload.size() >= 8) {
                // The first four bytes of GOAWAY hold the last stream id, and the error code
                // follows.
                frames_.goaway_code = get_u32(payload.substr(4));
            }
            break;
        case Ping:
            if (!(flags & Ack)) {
                // A PING reply must return the same payload.
                output_.append(frame(Ping, Ack, 0, payload));
            }
            break;
        default: break;
    }
}

// Keeping the delta apart from the initial size lets a later SETTINGS shift open streams too.
// After 1000 bytes on a fresh stream the delta is -1000; if the initial size then rises to 100000,
// the stream has 99000 but the connection's 64535 is the answer.
std::int64_t RawConnection::send_window(std::uint32_t stream_id) const
{
    const auto delta = stream_window_delta_.find(stream_id);
    const std::int64_t stream = initial_stream_window_ + (delta == stream_window_delta_.end() ? 0 : delta->second);
    return std::min(stream, connection_window_);
}

// Called by the sender for the DATA it queues, since queue does not look inside the bytes. Nothing
// stops at zero: spending past the grant leaves a negative window, which later updates raise
// again.
void RawConnection::spend_window(std::uint32_t stream_id, std::size_t bytes)
{
    const auto amount = static_cast<std::int64_t>(bytes);
    connection_window_ -= amount;
    stream_window_delta_[stream_id] -= amount;
}

}  // namespace qmabuse
