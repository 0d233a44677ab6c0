#pragma once
// The stream limit written into the server's first SETTINGS frame as it goes out, without
// nghttp2's knowledge. nghttp2 takes SETTINGS_MAX_CONCURRENT_STREAMS as its own limit once the
// client acknowledges it, and then treats one stream beyond it as a connection error: every call
// on the connection would be dropped for one extra stream, where HTTP/2 asks for that stream to be
// refused alone. So the session enforces the limit itself, and the client acknowledges the one
// frame it received, which is the frame nghttp2 sent.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmarsh::api::h2 {

// Adds SETTINGS_MAX_CONCURRENT_STREAMS = `limit` to the frame that starts at `frame_start` in
// `out`. False, and `out` untouched, unless that frame is a whole SETTINGS frame without ACK: the
// limit is then not advertised, and the session must not go on as if it were.
bool advertise_stream_limit(std::vector<std::uint8_t>& out, std::size_t frame_start, std::uint32_t limit);

}  // namespace quillmarsh::api::h2
