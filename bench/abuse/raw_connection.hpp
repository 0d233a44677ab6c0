#pragma once
// One HTTP/2 client connection written frame by frame, for the hostile-client replay: it sends
// exactly what a case asks (nothing enforces the server's limits on our side), keeps the flow
// control windows the server grants, and counts what the server answers with.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmabuse {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

enum FrameType : std::uint8_t {
    Data = 0,
    Headers = 1,
    RstStream = 3,
    Settings = 4,
    Ping = 6,
    GoAway = 7,
    WindowUpdate = 8
};
enum FrameFlag : std::uint8_t { EndStream = 0x1, Ack = 0x1, EndHeaders = 0x4 };
inline constexpr std::uint16_t settings_max_concurrent_streams = 3;
inline constexpr std::uint16_t settings_initial_window_size = 4;
inline constexpr std::uint16_t settings_max_header_list_size = 6;
inline constexpr std::uint32_t refused_stream = 7;

Bytes frame(FrameType type, std::uint8_t flags, std::uint32_t stream_id, std::string_view payload);

// HPACK pieces, written by hand so the header block is exactly what a case wants.
void hpack_integer(Bytes& out, std::uint8_t first_bits, int prefix_bits, std::uint64_t value);
void hpack_string(Bytes& out, std::string_view text);
// A gRPC POST to `path` with static-table references and literals only (no dynamic table).
Bytes grpc_request_headers(std::string_view path);

// gRPC request messages in their 5-byte length prefix.
Bytes grpc_frame(std::string_view message);
Bytes get_request(std::string_view client_ip);
Bytes top_request(std::int32_t max_results);

// Opens a non-blocking TCP connection to 127.0.0.1:port (throws on failure).
int connect_loopback(std::uint16_t port, int receive_buffer_bytes = 0);

struct ServerFrames {
    std::map<std::uint16_t, std::uint32_t> settings;  // the server's first SETTINGS
    bool settings_received = false;
    std::uint64_t headers = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t window_updates = 0;
    std::map<std::uint32_t, std::uint32_t> resets;  // stream -> error code
    std::optional<std::uint32_t> goaway_code;
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, int receive_buffer_bytes = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The client preface and a SETTINGS frame with these values.
    void send_preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {});
    void queue(const Bytes& bytes) { output_.append(bytes); }
    void queue_bytes(std::string_view bytes) { output_.append(bytes); }

    // Writes what is queued and (unless `read` is false) reads and answers the server's frames,
    // until the output is written and `until` has passed, or the connection is closed.
    void pump(Clock::time_point until, bool read = true, bool stop_when_written = false);
    // One round: waits up to `wait` for the socket, then writes what it can and reads what came.
    void exchange(std::chrono::milliseconds wait);

    std::size_t pending_output() const { return output_.size(); }
    bool closed() const { return closed_.has_value(); }
    std::optional<Clock::time_point> closed_at() const { return closed_; }
    const ServerFrames& frames() const { return frames_; }
    int fd() const { return fd_; }

    // Flow control granted by the server: what DATA on `stream_id` may carry now.
    std::int64_t send_window(std::uint32_t stream_id) const;
    void spend_window(std::uint32_t stream_id, std::size_t bytes);

private:
    void read_available();
    void parse_frames();
    void on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, std::string_view payload);

    int fd_ = -1;
    Bytes output_;
    Bytes input_;
    std::optional<Clock::time_point> closed_;
    ServerFrames frames_;
    std::int64_t connection_window_ = 65535;
    std::int64_t initial_stream_window_ = 65535;
    std::map<std::uint32_t, std::int64_t> stream_window_delta_;  // updates beyond the initial window
};

}  // namespace qmabuse
