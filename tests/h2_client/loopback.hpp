#pragma once
// The client's TCP connection to a server on 127.0.0.1.

#include <chrono>
#include <cstdint>

namespace qm_test {

struct LoopbackOptions {
    // Every blocking read gives up after this long (SO_RCVTIMEO).
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
    // The receive buffer asked for before connecting (SO_RCVBUF; 0: the system's), to make a slow reader.
    int receive_buffer_bytes = 0;
    // Reads and writes return at once instead of waiting.
    bool non_blocking = false;
};

// Connects to 127.0.0.1:port with TCP_NODELAY and returns the descriptor; throws std::system_error
// when the socket cannot be made or the connection is refused.
int connect_loopback(std::uint16_t port, const LoopbackOptions& options = {});

}  // namespace qm_test
