#pragma once
// Everything a client can make the server hold, bounded: every limit of the HTTP/2 front in one
// place, each with why its value was chosen. The owners (session, dispatcher, connection,
// listener) read them from here; the operator section of the README lists them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillmarsh::api::front::limits {

// ---- streams ---------------------------------------------------------------------------------

// Advertised as SETTINGS_MAX_CONCURRENT_STREAMS and enforced (REFUSED_STREAM beyond it): the
// smallest value HTTP/2 recommends, far above what a gRPC client multiplexes on one channel, and
// with every other per-connection budget below it bounds what one connection can start.
inline constexpr std::uint32_t max_concurrent_streams = 100;

// ---- header fields ---------------------------------------------------------------------------

// Advertised as SETTINGS_MAX_HEADER_LIST_SIZE and enforced on the decoded size (name + value + 32
// per field, as HTTP/2 counts it) while fields arrive: a gRPC call's headers are a few hundred
// bytes, and 16 KiB is the gRPC libraries' own hard metadata limit. Decoded size is what header
// compression amplifies, so this bounds a stream's headers whatever the bytes on the wire.
inline constexpr std::size_t max_header_list_bytes = 16 * 1024;

// Fields per stream: a gRPC request has about ten (pseudo-headers, content-type, te, grpc-timeout,
// user-agent, ...) plus the client's metadata; many tiny fields cost per-field overhead that the
// byte cap alone lets through.
inline constexpr std::size_t max_header_fields = 64;

// Streams reset for headers over the caps before the connection gets GOAWAY: a client with
// oversized metadata fails a few calls before it notices, while one that keeps sending them is
// making the server decode for nothing.
inline constexpr unsigned header_violations_before_goaway = 8;

// ---- request bytes ---------------------------------------------------------------------------

// The largest request message (4 MiB) plus its 5-byte gRPC prefix.
inline constexpr std::size_t largest_request_frame_bytes = 4 * 1024 * 1024 + 5;

// Initial window of each stream: the requests of this service are a few dozen bytes, so any
// ordinary request arrives in one round trip; a rare 4 MiB message takes a few, with window granted
// as its bytes are taken in.
inline constexpr std::uint32_t initial_stream_window_bytes = 1024 * 1024;

// Request bytes one connection may have buffered (received, not yet handed to a call), and so its
// connection-level window: one largest message in full plus 4 MiB for the small requests of other
// streams around it. Window is granted only as bytes are consumed, so a peer that opens many
// streams and never finishes them is held to this.
inline constexpr std::size_t buffered_request_bytes_per_connection = largest_request_frame_bytes + 4 * 1024 * 1024;
inline constexpr auto connection_window_bytes = static_cast<std::uint32_t>(buffered_request_bytes_per_connection);

// ---- answer bytes ----------------------------------------------------------------------------

// Answer bytes one connection may have waiting for the peer before it starts no new operation:
// two of the largest answers (16 MiB each), so a peer that reads keeps many calls in flight
// unhindered, while one that does not read holds the server to about this much.
inline constexpr std::size_t pending_answer_bytes_per_connection = 32 * 1024 * 1024;

// A peer that takes no output for this long while answers wait for it is disconnected and its
// calls cancelled: long enough for a congested or briefly stalled network (TCP retransmission
// back-off alone reaches tens of seconds), short enough that a stuck peer does not hold its
// answers for minutes.
inline constexpr std::chrono::seconds write_stall_timeout{30};

// ---- time ------------------------------------------------------------------------------------

// From accept to the client preface and the client's first SETTINGS frame: a client sends both in
// its first packets; 10 s still leaves room for a slow, lossy network.
inline constexpr std::chrono::seconds preface_deadline{10};

// A connection with no open stream for this long gets GOAWAY and is closed: gRPC clients reconnect
// transparently, and five minutes keeps a client's connection across its ordinary pauses while
// idle connections cannot pile up for hours. A running call is never cut by it.
inline constexpr std::chrono::minutes idle_timeout{5};

// ---- descriptors -----------------------------------------------------------------------------

// Descriptors the process needs besides connections: standard streams, the listener, the event
// loops' epoll, eventfd and timerfd, the configuration file while it is read, with room to spare.
inline constexpr std::size_t descriptors_reserved_for_process = 32;

// The share of the remaining descriptors that client connections may hold; the rest is kept for
// Redis connections. Every running call holds a Redis connection, and one client connection
// carries many calls, so Redis gets as many descriptors as the clients.
inline constexpr std::size_t client_connection_share_percent = 50;

// Client connections the listener keeps open at most under a descriptor limit (RLIMIT_NOFILE):
// beyond it accepting pauses until one closes, so a call never fails for want of a descriptor to
// reach Redis. At least one, so a tiny limit still serves.
constexpr std::size_t client_connection_budget(std::size_t descriptor_limit)
{
    const std::size_t usable =
        descriptor_limit > descriptors_reserved_for_process ? descriptor_limit - descriptors_reserved_for_process : 0;
    const std::size_t share =
        usable / 100 * client_connection_share_percent + usable % 100 * client_connection_share_percent / 100;
    return share > 0 ? share : 1;
}

// Descriptors left for Redis connections under a descriptor limit.
constexpr std::size_t redis_descriptor_budget(std::size_t descriptor_limit)
{
    const std::size_t usable =
        descriptor_limit > descriptors_reserved_for_process ? descriptor_limit - descriptors_reserved_for_process : 0;
    const std::size_t clients = client_connection_budget(descriptor_limit);
    return usable > clients ? usable - clients : 0;
}

static_assert(client_connection_budget(64) == 16 && redis_descriptor_budget(64) == 16);
static_assert(client_connection_budget(1024) == 496);
static_assert(client_connection_budget(0) == 1);

}  // namespace quillmarsh::api::front::limits
