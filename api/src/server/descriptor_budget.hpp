#pragma once
// The process's descriptors (RLIMIT_NOFILE), divided once at start-up between client connections
// and Redis connections, so that a call never fails for want of a descriptor to reach Redis.

#include <cstddef>

namespace quillmarsh::api::server {

// Raises the soft descriptor limit to the hard limit (the soft default, often 1024, is far below
// what a server with many connections needs) and returns the soft limit now in force. Leaves the
// limit as it is when it cannot be raised.
std::size_t raise_descriptor_limit();

struct DescriptorSplit {
    // Client connections the listener keeps open at most: beyond it accepting pauses until one
    // closes. At least one, so a tiny limit still serves.
    std::size_t client_connections = 1;
    // Descriptors left for Redis connections.
    std::size_t redis_connections = 0;
};

// What is left after the process's own descriptors, shared as server/limits.hpp says.
DescriptorSplit split_descriptors(std::size_t descriptor_limit);

}  // namespace quillmarsh::api::server
