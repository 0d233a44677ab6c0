#pragma once
// A small synchronous HTTP/2 client over a blocking socket, on nghttp2's client API: it sends
// exactly the frames a test asks for, so malformed and split requests can be provoked.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace quillmarsh::api::front::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RawResponse {
    Headers headers;
    std::vector<std::uint8_t> body;
    Headers trailers;
    std::optional<std::uint32_t> reset_code;  // RST_STREAM received
    bool closed = false;                      // the stream has ended

    // The value of a response header (or trailer, with `in_trailers`), if present.
    std::optional<std::string> header(const std::string& name, bool in_trailers = false) const;
};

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
    bool goaway_received() const { return goaway_received_; }

    // Writes raw bytes on the socket, outside the HTTP/2 session.
    void send_raw(std::span<const std::uint8_t> bytes);

    struct Callbacks;
    struct PendingData {
        std::vector<std::uint8_t> bytes;
        bool end_stream = false;
    };

private:
    void flush();
    bool read_once();

    int fd_ = -1;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, RawResponse> responses_;
    std::map<std::int32_t, std::unique_ptr<PendingData>> pending_data_;  // kept until sent
    bool settings_received_ = false;
    bool goaway_received_ = false;
    bool connection_closed_ = false;
};

// The gRPC length-prefixed frame of `message` (flag 0).
std::vector<std::uint8_t> grpc_frame(std::span<const std::uint8_t> message, std::uint8_t flag = 0);
std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace quillmarsh::api::front::testing
