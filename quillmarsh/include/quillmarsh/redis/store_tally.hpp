#pragma once
// How often the connections made from a StoreClient failed, counted for the operator: rare
// events, relaxed atomics shared by every connection of the client.

#include <atomic>
#include <cstdint>

namespace quillmarsh::redis {

struct StoreTally {
    // A connection could not be opened: name lookup, connect, or AUTH or SELECT refused.
    std::atomic<std::uint64_t> connect_failures{0};
    // An open connection was lost during a command.
    std::atomic<std::uint64_t> connections_lost{0};
};

}  // namespace quillmarsh::redis
