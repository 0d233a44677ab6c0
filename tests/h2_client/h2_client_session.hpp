#pragma once
// The client side of an HTTP/2 conversation on nghttp2's own client session, without sockets: a
// test submits exactly the frames it wants, takes the bytes to send, and feeds back what the
// server wrote. Used in-process against the server's session and over a socket by RawH2Client.
// What nghttp2 refuses to submit throws H2ClientError.

#include "h2_client/grpc_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace qm_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RawResponse {
    Headers headers;
    std::vector<std::uint8_t> body;
    Headers trailers;
    std::optional<std::uint32_t> reset_code;  // RST_STREAM received
    bool closed = false;                      // the stream has ended
    std::uint32_t close_error_code = 0;       // what it ended with: a reset's code, or GOAWAY's refusal

    // The value of a response header (or trailer, with `in_trailers`), if present.
    std::optional<std::string> header(const std::string& name, bool in_trailers = false) const;
};

// How the client presents itself; the defaults are those of a well-behaved client.
struct H2ClientOptions {
    // Streams the client opens before the server's SETTINGS say how many it allows.
    std::uint32_t streams_before_settings = 100;
    // SETTINGS_INITIAL_WINDOW_SIZE sent to the server (0: the server may send no DATA).
    std::optional<std::uint32_t> initial_window{};
};

class H2ClientSession {
public:
    // Queues the client preface and the client's SETTINGS frame.
    explicit H2ClientSession(const H2ClientOptions& options = {});
    ~H2ClientSession();
    H2ClientSession(const H2ClientSession&) = delete;
    H2ClientSession& operator=(const H2ClientSession&) = delete;

    // A POST with the gRPC request headers and `extra` ones; the stream stays open unless `end_stream`.
    std::int32_t start_call(const std::string& path, const Headers& extra = {}, bool end_stream = false);
    // A request with exactly `headers` (pseudo-headers included).
    std::int32_t open_stream(const Headers& headers, bool end_stream);
    // One DATA frame holding exactly `bytes`.
    void send_data(std::int32_t stream_id, std::span<const std::uint8_t> bytes, bool end_stream);
    void send_trailers(std::int32_t stream_id, const Headers& trailers);
    void reset(std::int32_t stream_id);

    // The bytes to send to the server, in order.
    std::vector<std::uint8_t> take_output();
    // Bytes the server wrote; false when they are not HTTP/2.
    bool receive(std::span<const std::uint8_t> bytes);

    RawResponse& response(std::int32_t stream_id) { return responses_[stream_id]; }
    bool settings_received() const { return settings_received_; }
    bool goaway_received() const { return goaway_received_; }
    // DATA payload bytes sent so far.
    std::size_t data_bytes_sent() const { return data_bytes_sent_; }
    // Sends SETTINGS_INITIAL_WINDOW_SIZE again, with a new value.
    void change_initial_window(std::uint32_t bytes);

    struct Callbacks;
    struct PendingData {
        std::vector<std::uint8_t> bytes;
        bool end_stream = false;
        std::size_t sent = 0;
    };

private:
    // Frames are serialized as soon as they are submitted, so that a stream's HEADERS are out
    // before its DATA is submitted, as over a socket.
    void serialize();

    nghttp2_session* session_ = nullptr;
    std::vector<std::uint8_t> output_;
    std::map<std::int32_t, RawResponse> responses_;
    std::vector<std::unique_ptr<PendingData>> pending_data_;  // kept for the session's life: DATA may wait for window
    bool settings_received_ = false;
    bool goaway_received_ = false;
    std::size_t data_bytes_sent_ = 0;
};

}  // namespace qm_test
