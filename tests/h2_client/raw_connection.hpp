#pragma once
// One HTTP/2 client connection written frame by frame on a non-blocking socket, for the
// hostile-client replay: it sends exactly the frames a case queues (see frames.hpp), keeps the
// flow control windows the server grants, answers SETTINGS and PING, and counts what the server
// answers with.

#include "h2_client/frames.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qm_test {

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
    using Clock = std::chrono::steady_clock;

    // Connects at once (throws std::system_error); a small receive buffer makes a slow reader.
    explicit RawConnection(std::uint16_t port, int receive_buffer_bytes = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The client preface and a SETTINGS frame with these values.
    void send_preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {});
    void queue(std::span<const std::uint8_t> bytes) { output_.insert(output_.end(), bytes.begin(), bytes.end()); }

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
    void write_some();
    void read_available();
    void parse_frames();
    void on_frame(FrameType type, std::uint8_t flags, std::uint32_t stream_id, std::span<const std::uint8_t> payload);

    int fd_ = -1;
    Bytes output_;
    Bytes input_;
    std::optional<Clock::time_point> closed_;
    ServerFrames frames_;
    std::int64_t connection_window_ = 65535;
    std::int64_t initial_stream_window_ = 65535;
    std::map<std::uint32_t, std::int64_t> stream_window_delta_;  // updates beyond the initial window
};

}  // namespace qm_test
