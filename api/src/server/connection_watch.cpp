#include "server/connection_watch.hpp"

#include "server/limits.hpp"

#include <algorithm>

namespace quillmarsh::api::server {
namespace {

// How often a connection with open streams or a write under way looks for a stalled peer.
constexpr std::chrono::seconds busy_look_interval{5};

// Stalled: a write on the socket has made no progress, or the answers waiting for the peer have
// not gone down, for the whole write-stall timeout.
bool output_stalled(const WatchedConnection& connection, WatchClock::time_point now)
{
    const bool socket_stalled =
        connection.writing && now - connection.last_socket_progress >= limits::write_stall_timeout;
    const bool answers_stalled =
        connection.answer_bytes_waiting > 0 && now - connection.answers_drained_at >= limits::write_stall_timeout;
    return socket_stalled || answers_stalled;
}

}  // namespace

WatchDecision judge_connection(const WatchedConnection& connection, WatchClock::time_point now)
{
    if (!connection.settings_received) {
        const auto deadline = connection.accepted_at + limits::preface_deadline;
        return now >= deadline ? WatchDecision{WatchVerdict::PrefaceLate, now}
                               : WatchDecision{WatchVerdict::Fine, deadline};
    }
    if (output_stalled(connection, now)) {
        return {WatchVerdict::OutputStalled, now};
    }
    if (connection.open_streams > 0 || connection.writing) {
        return {WatchVerdict::Fine, now + busy_look_interval};
    }
    const auto deadline = connection.last_stream_activity + limits::idle_timeout;
    if (now >= deadline) {
        return {WatchVerdict::Idle, now};
    }
    return {WatchVerdict::Fine, std::min(deadline, now + limits::write_stall_timeout)};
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
