#pragma once
// The largest gRPC messages this server takes and sends, and what they make a connection buffer.

#include <cstddef>

namespace quillmarsh::api::rpc {

// The largest request message: the gRPC libraries' default. Requests of this service are a few
// dozen bytes; a larger one is refused on its declared length, before its body is buffered.
inline constexpr std::size_t max_request_message_bytes = 4194304;

// The largest response message: a ranking of many clients, each with many URLs, stays under it,
// and a client needs its own limit raised this far (16 MiB) to receive it.
inline constexpr std::size_t max_response_message_bytes = 16777216;

}  // namespace quillmarsh::api::rpc
