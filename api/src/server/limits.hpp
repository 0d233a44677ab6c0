#pragma once
// What a client can make the server hold per connection in answers and time, and how the
// descriptors are shared between client and Redis connections, each value with why it was chosen.
// Streams and header fields are bounded by the HTTP/2 layer (h2/limits.hpp), request bytes by the
// gRPC layer (rpc/limits.hpp).

#include "rpc/message_limits.hpp"

#include <chrono>
#include <cstddef>

namespace quillmarsh::api::server::limits {

// ---- answer bytes ----------------------------------------------------------------------------

// Answer bytes one connection may have waiting for the peer before it starts no new operation:
// two of the largest answers, so a peer that reads keeps many calls in flight unhindered, while
// one that does not read holds the server to about this much.
inline constexpr std::size_t pending_answer_bytes_per_connection = 2 * rpc::max_response_message_bytes;

// A peer that takes no output for this long while answers wait for it is disconnected and its
// calls cancelled: long enough for a congested or briefly stalled network (TCP retransmission
// back-off alone reaches tens of seconds), short enough that a stuck peer does not hold its
// answers for minutes.
inline constexpr std::chrono::seconds write_stall_timeout{30};

// ---- all connections together ----------------------------------------------------------------

// The one memory account of the process (util::MemoryAccount): request buffers, answers waiting
// for their peers and every running call's working memory (Redis replies, tallies, the response
// and its encoding), all connections together. While it is spent no connection gets request
// window and no call starts on any connection but the one of the reserve below; the connections
// that hold the most and have taken nothing for longest are disconnected, and when running calls
// take it past the budget the call holding the most fails with status 8. 256 MiB is sixteen of
// the largest answers in flight at once and keeps the server's whole memory near half a gibibyte
// whatever the number of peers. A process given less memory (a cgroup limit) gets half of it
// instead; an operator may set it ("QUILLMARSH_MEMORY_BUDGET").
inline constexpr std::size_t memory_budget_per_process = 256 * 1024 * 1024;

// The smallest budget an operator may set: two of the largest answers, so that one call at a
// time with the largest answer still fits beside what the connections hold.
inline constexpr std::size_t smallest_memory_budget = 2 * rpc::max_response_message_bytes;

// New calls count the account spent when less than this share of its budget is left (a
// sixteenth: 16 MiB of 256 MiB): the calls running and the one of the reserve finish in that
// room, instead of every new call running only to be failed at the line, and the connections
// that hold the most are reclaimed before the calls must fail.
inline constexpr std::size_t budget_kept_for_running_calls_divisor = 16;

// While the account is spent, calls that may still start, one after another, all connections
// together: an ordinary call of a client that reads its answers is answered between the
// reclaims, and the account fails the largest call should this one grow.
inline constexpr std::size_t calls_started_while_spent = 1;

// Operations running at once, all connections together; more wait for a run slot, which goes to the
// connection with the fewest running. Redis runs one command at a time, so beyond a few dozen calls
// at once more only wait inside Redis, each holding its replies and tallies (megabytes for a large
// report) and slowing the small calls of other connections; 32 keeps Redis busy (a call spends
// much of its time in the server and on the network) and bounds that memory.
inline constexpr std::size_t operations_running_per_process = 32;

// Run slots kept beside those for connections that have nothing running: a ranking can hold a run slot
// for seconds, so the 32 can all be held by long calls; a connection with nothing running takes
// one of these when the others are all held, so its ordinary call does not wait behind them. A
// connection takes at most one of them, and a flood of new connections takes at most these four:
// beyond, they wait in line as usual.
inline constexpr std::size_t operations_reserved_for_idle_connections = 4;

// A connection is reclaimed only when it has taken nothing (no request came to an end, the peer
// took no answer bytes) for this long: a connection that is being served moves every few
// milliseconds, and bytes stop growing as soon as the budget is spent, so waiting this much costs
// little memory and never takes a working connection. The look that reclaims is asked for at this
// mark of a holding's stall (and when the account becomes spent), never polled.
inline constexpr std::chrono::milliseconds stall_before_reclaim{500};

// Holdings smaller than this are not worth a disconnection.
inline constexpr std::size_t smallest_reclaimed_holding = 64 * 1024;

// ---- time ------------------------------------------------------------------------------------

// From accept to the client preface and the client's first SETTINGS frame: a client sends both in
// its first packets; 10 s still leaves room for a slow, lossy network.
inline constexpr std::chrono::seconds preface_deadline{10};

// A connection with no open stream for this long gets GOAWAY and is closed: gRPC clients reconnect
// transparently, and five minutes keeps a client's connection across its ordinary pauses while
// idle connections cannot pile up for hours. A running call is never cut by it.
inline constexpr std::chrono::minutes idle_timeout{5};

// After GOAWAY, how long the peer has to take it (or, in a drain, to answer its PING) before the
// socket closes anyway (the drain's final GOAWAY goes out).
inline constexpr std::chrono::seconds goaway_grace{1};

// ---- descriptors -----------------------------------------------------------------------------

// Descriptors the process needs besides connections: standard streams, the listener, the event
// loops' epoll, eventfd and timerfd, the configuration file while it is read, with room to spare.
inline constexpr std::size_t descriptors_reserved_for_process = 32;

// The share of the remaining descriptors that client connections may hold; the rest is kept for
// Redis connections. Every running call holds a Redis connection, and one client connection
// carries many calls, so Redis gets as many descriptors as the clients.
inline constexpr std::size_t client_connection_share_percent = 50;

}  // namespace quillmarsh::api::server::limits

namespace quillmarsh::api::server {

// A connection's deadlines as one value, the ones above unless chosen otherwise (tests choose
// milliseconds), handed from the server to each connection and its watch.
struct ConnectionTimeouts {
    std::chrono::milliseconds preface = limits::preface_deadline;
    std::chrono::milliseconds idle = limits::idle_timeout;
    std::chrono::milliseconds write_stall = limits::write_stall_timeout;
    std::chrono::milliseconds goaway_grace = limits::goaway_grace;
};

}  // namespace quillmarsh::api::server
