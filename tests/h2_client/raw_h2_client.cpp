/*
 * Couples the HTTP/2 session, which only turns calls into bytes and bytes into responses, to a
 * blocking socket. Each request method submits to the session and flushes its output at once, and
 * each successful read is fed to the session and followed by a flush. Nothing runs in the
 * background: responses progress only while a caller waits. A failed flush just marks the
 * connection closed, and a later wait for an unfinished response reports it.
 */
#include "h2_client/raw_h2_client.hpp"

#include "h2_client/client_error.hpp"
#include "h2_client/loopback.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qm_test {

RawH2Client::RawH2Client(std::uint16_t port, std::chrono::milliseconds read_timeout)
    : fd_(connect_loopback(port, {.read_timeout = read_timeout})), read_timeout_(read_timeout)
{
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    try {
        flush();
        while (!session_.settings_received() && !connection_closed_) {
            if (read_once(next_give_up()) == Read::timed_out) {
                throw H2ClientError("timed out");
            }
        }
    } catch (...) {
        ::close(fd_);
        throw;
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
    // Unlike flush(), a failure throws at once and leaves connection_closed_ as it was.
    if (!sent_whole(bytes)) {
        throw H2ClientError("connection lost while sending");
    }
}

// What the session has to say; a send that fails means the server has gone.
void RawH2Client::flush()
{
    const auto bytes = session_.take_output();
    if (!bytes.empty() && !sent_whole(bytes)) {
        connection_closed_ = true;
    }
}

bool RawH2Client::sent_whole(std::span<const std::uint8_t> bytes)
{
    // A blocking send normally returns only after taking everything, so a short count is treated
    // like an error.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

RawH2Client::Read RawH2Client::read_once(Clock::time_point give_up)
{
    pollfd watched{fd_, POLLIN, 0};
    for (;;) {
        // Rounding up turns 0.4 ms into 1, so poll does not give up early. Past the deadline the
        // wait is 0, which still picks up bytes already there.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()).count();
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0) {
            break;
        }
        // A signal restarts the wait with the time that is left; other poll failures count as a
        // timeout.
        if (ready == 0 || errno != EINTR) {
            return Read::timed_out;
        }
    }
    std::uint8_t buffer[16384];
    const auto count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) {
        connection_closed_ = true;
        return Read::closed;
    }
    if (!session_.receive({buffer, static_cast<std::size_t>(count)})) {
        throw H2ClientError("HTTP/2 protocol error");
    }
    // Reading can make the session produce answers such as the SETTINGS acknowledgement, which
    // would otherwise wait for the next request.
    flush();
    return Read::received;
}

void RawH2Client::await_more(Clock::time_point give_up)
{
    if (connection_closed_) {
        throw H2ClientError("connection closed by the server");
    }
    switch (read_once(give_up)) {
        case Read::received: return;
        case Read::closed: throw H2ClientError("connection closed by the server");
        case Read::timed_out: throw H2ClientError("timed out");
    }
}

RawResponse RawH2Client::await_response(std::int32_t stream_id)
{
    // The ended stream is checked before the connection, so a complete response is returned even
    // if the server has closed since. The time limit starts afresh with each read.
    while (!session_.response(stream_id).closed) {
        await_more(next_give_up());
    }
    return session_.response(stream_id);
}

RawResponse RawH2Client::await_response(std::int32_t stream_id, Clock::time_point deadline)
{
    while (!session_.response(stream_id).closed) {
        await_more(deadline);
    }
    return session_.response(stream_id);
}

bool RawH2Client::await_connection_closed()
{
    // Bytes that still arrive are processed and renew the time limit.
    while (!connection_closed_) {
        if (read_once(next_give_up()) == Read::timed_out) {
            return false;
        }
    }
    return true;
}

}  // namespace qm_test
