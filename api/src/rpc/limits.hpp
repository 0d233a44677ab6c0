#pragma once
// What the gRPC layer lets one connection buffer of requests, with why.

#include "rpc/message_limits.hpp"
#include "rpc/message_prefix.hpp"

#include <cstddef>

namespace quillmarsh::api::rpc::limits {

// The largest request message with its prefix.
inline constexpr std::size_t largest_request_frame_bytes = max_request_message_bytes + message_prefix_bytes;

// Request bytes one connection may have buffered (received, not yet handed to a call), and so its
// connection-level window: one largest message in full plus 4 MiB for the small requests of other
// streams around it. Window is granted only as bytes are consumed, so a peer that opens many
// streams and never finishes them is held to this.
inline constexpr std::size_t buffered_request_bytes_per_connection = largest_request_frame_bytes + 4 * 1024 * 1024;

}  // namespace quillmarsh::api::rpc::limits
