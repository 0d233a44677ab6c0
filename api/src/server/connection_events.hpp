#pragma once
// What the accept loop did and why the server ended client connections, counted for the operator.
// Rare events, shared by all connections: relaxed atomics. A server that serves no metrics keeps
// none (the pointer is null) and counts nothing.

#include <atomic>
#include <cstdint>
#include <memory>

namespace quillmarsh::api::server {

struct ConnectionEvents {
    std::atomic<std::uint64_t> accepted{0};
    // Accepting paused: the client connections hold their whole share of the descriptors, or an
    // accept failed for want of descriptors or memory.
    std::atomic<std::uint64_t> paused_at_connection_limit{0};
    std::atomic<std::uint64_t> paused_out_of_resources{0};
    // Connections ended by the server: GOAWAY for a missing preface or idleness, then closed; or
    // closed at once for a peer that takes no output.
    std::atomic<std::uint64_t> preface_timeouts{0};
    std::atomic<std::uint64_t> idle_timeouts{0};
    std::atomic<std::uint64_t> write_stalls{0};
};

inline void count(ConnectionEvents& events, std::atomic<std::uint64_t> ConnectionEvents::*event)
{
    (events.*event).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quillmarsh::api::server
