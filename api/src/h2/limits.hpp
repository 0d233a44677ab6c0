#pragma once
// What one HTTP/2 connection lets a client hold in streams and header fields, each value with why
// it was chosen. The session advertises and enforces them; request and answer bytes are bounded by
// the layers above, which know what a message is.

#include <cstddef>
#include <cstdint>

namespace quillmarsh::api::h2::limits {

// Advertised as SETTINGS_MAX_CONCURRENT_STREAMS and enforced: a stream beyond it is refused alone
// (REFUSED_STREAM), and the calls in flight go on. The smallest value HTTP/2 recommends, far above
// what a gRPC client multiplexes on one channel, and with every other per-connection budget below
// it bounds what one connection can start.
inline constexpr std::uint32_t max_concurrent_streams = 100;

// Advertised as SETTINGS_MAX_HEADER_LIST_SIZE and enforced on the decoded size (name + value + 32
// per field, as HTTP/2 counts it) while fields arrive, and nothing else: a list a client knows to
// be within it is accepted, whatever its field count, and the 32 bytes counted per field bound how
// many tiny fields fit (512). A gRPC call's headers are a few hundred bytes, and 16 KiB is the gRPC
// libraries' own hard metadata limit. Decoded size is what header compression amplifies, so this
// bounds a stream's headers whatever the bytes on the wire.
inline constexpr std::size_t max_header_list_bytes = 16 * 1024;

// Streams reset for headers over the cap before the connection gets a graceful GOAWAY (the streams
// already open finish; only new ones are refused): a client with oversized metadata fails a few
// calls before it notices, while one that keeps sending them is making the server decode for
// nothing.
inline constexpr unsigned header_violations_before_goaway = 8;

// Initial receive window of each stream, HTTP/2's own default: the requests of this service are a
// few dozen bytes, so any ordinary request arrives in one round trip, while the bytes a peer can
// send unasked stay small (100 streams x 64 KiB per connection). A larger request gets its window
// as its bytes are taken in.
inline constexpr std::uint32_t initial_stream_window_bytes = 65535;

}  // namespace quillmarsh::api::h2::limits

namespace quillmarsh::api::h2 {

// A session's limits as one value, the ones above unless chosen otherwise (tests choose small
// ones), handed to each session by the layer above.
struct SessionLimits {
    std::uint32_t max_concurrent_streams = limits::max_concurrent_streams;
    std::size_t max_header_list_bytes = limits::max_header_list_bytes;
    unsigned header_violations_before_goaway = limits::header_violations_before_goaway;
    std::uint32_t initial_stream_window_bytes = limits::initial_stream_window_bytes;
};

}  // namespace quillmarsh::api::h2
