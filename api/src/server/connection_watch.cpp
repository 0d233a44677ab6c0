#include "server/connection_watch.hpp"

#include <algorithm>

namespace quillmarsh::api::server {
namespace {

// How often a connection with open streams or a write under way looks for a stalled peer.
constexpr std::chrono::seconds busy_look_interval{5};

// Stalled: a write on the socket has made no progress, or the answers waiting for the peer have
// not gone down, for the whole write-stall timeout.
bool output_stalled(const WatchedConnection& connection, WatchClock::time_point now, std::chrono::milliseconds stall)
{
    const bool socket_stalled = connection.writing && now - connection.last_socket_progress >= stall;
    const bool answers_stalled = connection.answer_bytes_waiting > 0 && now - connection.answers_drained_at >= stall;
    return socket_stalled || answers_stalled;
}

}  // namespace

WatchDecision judge_connection(const WatchedConnection& connection, WatchClock::time_point now,
                               const ConnectionTimeouts& timeouts)
{
    if (!connection.settings_received) {
        const auto deadline = connection.accepted_at + timeouts.preface;
        return now >= deadline ? WatchDecision{WatchVerdict::PrefaceLate, now}
                               : WatchDecision{WatchVerdict::Fine, deadline};
    }
    if (output_stalled(connection, now, timeouts.write_stall)) {
        return {WatchVerdict::OutputStalled, now};
    }
    if (connection.open_streams > 0 || connection.writing) {
        return {WatchVerdict::Fine,
                now + std::min<std::chrono::milliseconds>(busy_look_interval, timeouts.write_stall)};
    }
    const auto deadline = connection.last_stream_activity + timeouts.idle;
    if (now >= deadline) {
        return {WatchVerdict::Idle, now};
    }
    return {WatchVerdict::Fine, std::min(deadline, now + timeouts.write_stall)};
}

WatchClock::time_point AnswerDrain::observe(std::size_t waiting, WatchClock::time_point now)
{
    if (waiting == 0 || waiting < seen_) {
        drained_at_ = now;
    }
    seen_ = waiting;
    return drained_at_;
}

}  // namespace quillmarsh::api::server
