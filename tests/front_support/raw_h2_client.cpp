/*
 * Carries bytes between an H2ClientSession, which holds all HTTP/2 state, and one blocking
 * loopback socket. Each request method changes the session and then flushes its output to the
 * socket. read_once goes the other way and flushes again, and the awaiting methods loop on it
 * until the session or connection_closed_ shows the expected end.
 */
#include "front_support/raw_h2_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillmarsh::api::testing {

int connect_loopback(std::uint16_t port, std::chrono::milliseconds read_timeout)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, so the connect error is kept first.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
    timeval timeout{};
    // For example, 2250 ms becomes 2 seconds and 250000 microseconds.
    timeout.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Keeps small frames from being delayed to be merged with later ones.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

RawH2Client::RawH2Client(std::uint16_t port) : fd_(connect_loopback(port))
{
    // The session's opening output must go out before waiting for the server's SETTINGS.
    flush();
    // The server's SETTINGS lift the stream limit assumed until they arrive.
    while (!session_.settings_received() && read_once()) {
    }
}

RawH2Client::~RawH2Client() { ::close(fd_); }

std::int32_t RawH2Client::start_call(const std::string& path, const Headers& extra, bool end_stream)
{
    const auto stream_id = session_.start_call(path, extra, end_stream);
    flush();
    return stream_id;
}

void RawH2Client::send_data(std::int32_t stream_id, std::span<const std::uint8_t> bytes, bool end_stream)
{
    session_.send_data(stream_id, bytes, end_stream);
    flush();
}

void RawH2Client::send_trailers(std::int32_t stream_id, const Headers& trailers)
{
    session_.send_trailers(stream_id, trailers);
    flush();
}

void RawH2Client::reset(std::int32_t stream_id)
{
    session_.reset(stream_id);
    flush();
}

void RawH2Client::send_raw(std::span<const std::uint8_t> bytes)
{
    // The bytes bypass session_, whose view of the connection does not change. A short write fails
    // the test.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

void RawH2Client::flush()
{
    const auto bytes = session_.take_output();
    // take_output has already handed the bytes over, so a partial write cannot be resumed and
    // counts as a lost connection.
    if (!bytes.empty() && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        connection_closed_ = true;
    }
}

bool RawH2Client::read_once()
{
    std::uint8_t buffer[16384];
    const auto count = ::recv(fd_, buffer, sizeof buffer, 0);
    // The receive timeout set on the socket expires as one of these errors.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ADD_FAILURE() << "timed out waiting for the server";
        return false;
    }
    // Zero is an orderly close; other errors count as a close too, without failing the test here.
    if (count <= 0) {
        connection_closed_ = true;
        return false;
    }
    if (!session_.receive({buffer, static_cast<std::size_t>(count)})) {
        ADD_FAILURE() << "the server sent bytes that are not HTTP/2";
        return false;
    }
    // Receiving can make the session produce replies, which are sent before the next blocking
    // read.
    flush();
    return true;
}

RawResponse RawH2Client::await_response(std::int32_t stream_id)
{
    while (!session_.response(stream_id).closed && !connection_closed_) {
        if (!read_once()) {
            break;
        }
    }
    EXPECT_TRUE(session_.response(stream_id).closed) << "stream " << stream_id << " did not end";
    return session_.response(stream_id);
}

bool RawH2Client::await_connection_closed()
{
    while (!connection_closed_) {
        // False with the connection still open means a timeout or invalid bytes, so the wait has
        // failed.
        if (!read_once() && !connection_closed_) {
            return false;
        }
    }
    return true;
}

}  // namespace quillmarsh::api::testing
