#pragma once
// The process's descriptor limit (RLIMIT_NOFILE), which the listener divides between client
// connections and Redis connections.

#include <cstddef>

namespace quillmarsh::api::front {

// Raises the soft descriptor limit to the hard limit (the soft default, often 1024, is far below
// what a server with many connections needs) and returns the soft limit now in force. Leaves the
// limit as it is when it cannot be raised.
std::size_t raise_descriptor_limit();

// The soft descriptor limit in force.
std::size_t descriptor_limit();

}  // namespace quillmarsh::api::front
