#pragma once
// A small synchronous HTTP/2 client over a blocking socket, on nghttp2's client session: it sends
// exactly the frames a test asks for, so malformed and split requests can be provoked.

#include "front_support/h2_client_session.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace quillmarsh::api::testing {

// Opens a TCP connection to 127.0.0.1:port; every blocking read gives up after `read_timeout`.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds read_timeout = std::chrono::seconds(10));

class RawH2Client {
public:
    explicit RawH2Client(std::uint16_t port);
    ~RawH2Client();
    RawH2Client(const RawH2Client&) = delete;
    RawH2Client& operator=(const RawH2Client&) = delete;

    // A POST with the gRPC request headers and `extra` ones; the stream stays open unless `end_stream`.
    std::int32_t start_call(const std::string& path, const Headers& extra = {}, bool end_stream = false);
    // One DATA frame holding exactly `bytes`.
    void send_data(std::int32_t stream_id, std::span<const std::uint8_t> bytes, bool end_stream);
    void send_trailers(std::int32_t stream_id, const Headers& trailers);
    void reset(std::int32_t stream_id);

    // Reads until the stream has ended (fails the test on timeout or connection loss).
    RawResponse await_response(std::int32_t stream_id);

    // True once the server has closed the connection (reads until then).
    bool await_connection_closed();
    bool goaway_received() const { return session_.goaway_received(); }

    // Writes raw bytes on the socket, outside the HTTP/2 session.
    void send_raw(std::span<const std::uint8_t> bytes);

private:
    void flush();
    bool read_once();

    int fd_ = -1;
    H2ClientSession session_;
    bool connection_closed_ = false;
};

}  // namespace quillmarsh::api::testing
