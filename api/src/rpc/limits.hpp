#pragma once
// What the gRPC layer lets one connection buffer of requests, with why.

#include "h2/limits.hpp"
#include "rpc/message_limits.hpp"
#include "rpc/message_prefix.hpp"

#include <cstddef>
#include <cstdint>

namespace quillmarsh::api::rpc::limits {

// The largest request message with its prefix.
inline constexpr std::size_t largest_request_frame_bytes = max_request_message_bytes + message_prefix_bytes;

// Request bytes one connection may have buffered (received, not yet handed to a call): its oldest
// unfinished request always gets window, up to one largest message, so it can always complete;
// the requests of its other streams get window while they hold less than 4 MiB together, room for
// the small requests around a large one. A peer that opens many streams and never finishes them is
// held to this (with the initial window of each stream on top), and interleaved large requests
// finish one after another instead of stalling each other.
inline constexpr std::size_t buffered_request_bytes_beside_oldest = 4 * 1024 * 1024;

// The connection-level window. It is given back as soon as bytes arrive, since the streams'
// windows bound what is held; its size only bounds what is in flight, and 1 MiB keeps a large
// request from waiting on it.
inline constexpr std::uint32_t connection_window_bytes = 1024 * 1024;

}  // namespace quillmarsh::api::rpc::limits

namespace quillmarsh::api::rpc {

// A connection's limits as one value, the ones above and the HTTP/2 session's unless chosen
// otherwise (tests choose small ones), handed from the server to each connection's dispatcher.
struct DispatcherLimits {
    h2::SessionLimits session{};
    std::size_t buffered_request_bytes_beside_oldest = limits::buffered_request_bytes_beside_oldest;
    std::uint32_t connection_window_bytes = limits::connection_window_bytes;

    // Request bytes the connection may have buffered: the oldest request's largest message and
    // the share of the others.
    std::size_t buffered_request_bytes() const
    {
        return limits::largest_request_frame_bytes + buffered_request_bytes_beside_oldest;
    }
};

}  // namespace quillmarsh::api::rpc
