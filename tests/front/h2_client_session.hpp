#pragma once
// The client side of an HTTP/2 conversation on nghttp2's own client session, without sockets: a
// test submits exactly the frames it wants, takes the bytes to send, and feeds back what the
// server wrote. Used in-process against the server's session and over a socket by RawH2Client.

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

class H2ClientSession {
public:
    H2ClientSession();  // queues the client preface and an empty SETTINGS frame
    ~H2ClientSession();
    H2ClientSession(const H2ClientSession&) = delete;
    H2ClientSession& operator=(const H2ClientSession&) = delete;

    // A POST with the gRPC request headers and `extra` ones; the stream stays open unless `end_stream`.
    std::int32_t start_call(const std::string& path, const Headers& extra = {}, bool end_stream = false);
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

    struct Callbacks;
    struct PendingData {
        std::vector<std::uint8_t> bytes;
        bool end_stream = false;
    };

private:
    // Frames are serialized as soon as they are submitted, so that a stream's HEADERS are out
    // before its DATA is submitted, as over a socket.
    void serialize();

    nghttp2_session* session_ = nullptr;
    std::vector<std::uint8_t> output_;
    std::map<std::int32_t, RawResponse> responses_;
    std::map<std::int32_t, std::unique_ptr<PendingData>> pending_data_;  // kept until sent
    bool settings_received_ = false;
    bool goaway_received_ = false;
};

// The gRPC length-prefixed frame of `message`.
std::vector<std::uint8_t> grpc_frame(std::span<const std::uint8_t> message, std::uint8_t flag = 0);
std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace quillmarsh::api::front::testing
