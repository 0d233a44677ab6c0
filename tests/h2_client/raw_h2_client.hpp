#pragma once
// A small synchronous HTTP/2 client over a blocking socket, on nghttp2's client session: it sends
// exactly the frames it is asked for, so malformed and split requests can be provoked, and waits
// for the server with a bound. Tests drive it; the hostile-client replay asks its well-behaved
// `get` with it. A server that stays silent past the bound, closes the connection under a call
// or writes what is not HTTP/2 makes it throw H2ClientError.

#include "h2_client/h2_client_session.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace qm_test {

class RawH2Client {
public:
    using Clock = std::chrono::steady_clock;

    // Connects and reads until the server's SETTINGS have come (they lift the stream limit assumed
    // until then) or the connection has closed; every wait for the server gives up after `read_timeout`.
    explicit RawH2Client(std::uint16_t port, std::chrono::milliseconds read_timeout = std::chrono::seconds(10));
    ~RawH2Client();
    RawH2Client(const RawH2Client&) = delete;
    RawH2Client& operator=(const RawH2Client&) = delete;

    // A POST with the gRPC request headers and `extra` ones; the stream stays open unless `end_stream`.
    std::int32_t start_call(const std::string& path, const Headers& extra = {}, bool end_stream = false);
    // One DATA frame holding exactly `bytes`.
    void send_data(std::int32_t stream_id, std::span<const std::uint8_t> bytes, bool end_stream);
    void send_trailers(std::int32_t stream_id, const Headers& trailers);
    void reset(std::int32_t stream_id);

    // Reads until the stream has ended, waiting at most the read timeout for each read.
    RawResponse await_response(std::int32_t stream_id);
    // The same, giving up at `deadline` however the server trickles its bytes.
    RawResponse await_response(std::int32_t stream_id, Clock::time_point deadline);

    // True once the server has closed the connection; false when it stays silent for the read timeout.
    bool await_connection_closed();
    bool goaway_received() const { return session_.goaway_received(); }

    // Writes raw bytes on the socket, outside the HTTP/2 session.
    void send_raw(std::span<const std::uint8_t> bytes);

private:
    enum class Read { received, closed, timed_out };

    void flush();
    bool sent_whole(std::span<const std::uint8_t> bytes);
    // Waits for the server's bytes until `give_up` and hands them to the session.
    Read read_once(Clock::time_point give_up);
    // One more read for a call that has not ended; the connection closing or the server's
    // silence until `give_up` ends the wait with H2ClientError.
    void await_more(Clock::time_point give_up);
    Clock::time_point next_give_up() const { return Clock::now() + read_timeout_; }

    int fd_ = -1;
    std::chrono::milliseconds read_timeout_;
    H2ClientSession session_;
    bool connection_closed_ = false;
};

}  // namespace qm_test
