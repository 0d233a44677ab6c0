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

// The most working memory one call may hold: its Redis replies as they are folded, its tallies,
// the response being built and its encoded bytes. A response at the limit above takes about twice
// its size while it is built and encoded, and the tallies it comes from somewhat more; four times
// the limit leaves room for that, while one call alone cannot take a large part of the process's
// budget. A call past it fails with status 8; an answer just over the response limit still gets
// status 11 with its exact length.
inline constexpr std::size_t max_call_working_bytes = 4 * max_response_message_bytes;

}  // namespace quillmarsh::api::rpc
