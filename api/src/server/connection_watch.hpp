#pragma once
// The connection's timed decisions as a pure function of the time and what the connection shows:
// the client preface deadline, the idle timeout, and a peer that takes no output (a write on the
// socket that makes no progress, or answers its flow control holds back that do not drain).
// Connection::watch asks at every look and sleeps until the next look it is given.

#include "server/limits.hpp"

#include <chrono>
#include <cstddef>

namespace quillmarsh::api::server {

using WatchClock = std::chrono::steady_clock;

// What the watch sees of a connection at one look.
struct WatchedConnection {
    WatchClock::time_point accepted_at;
    bool settings_received = false;  // the client preface and the client's first SETTINGS frame
    std::size_t open_streams = 0;
    WatchClock::time_point last_stream_activity;
    bool writing = false;                         // a write on the socket is under way
    WatchClock::time_point last_socket_progress;  // when a write last made progress
    std::size_t answer_bytes_waiting = 0;         // answers waiting for the peer's flow control
    WatchClock::time_point answers_drained_at;    // when those last went down, or were none
};

enum class WatchVerdict {
    Fine,           // look again at the decision's next_look
    PrefaceLate,    // GOAWAY, then close
    Idle,           // GOAWAY, then close
    OutputStalled,  // disconnect at once: the peer takes nothing of what waits for it
};

struct WatchDecision {
    WatchVerdict verdict = WatchVerdict::Fine;
    WatchClock::time_point next_look;  // Fine: when to look again; otherwise now
    friend bool operator==(const WatchDecision&, const WatchDecision&) = default;
};

// A running call is never cut here: a connection with a call has an open stream, so it is not
// idle, and it is past its preface. Only a peer that takes none of its answers loses its calls.
WatchDecision judge_connection(const WatchedConnection& connection, WatchClock::time_point now,
                               const ConnectionTimeouts& timeouts = {});

// Keeps, between looks, when the answers waiting for the peer last went down.
class AnswerDrain {
public:
    explicit AnswerDrain(WatchClock::time_point since) : drained_at_(since) {}

    // The waiting bytes at this look; gives the time they last went down (now when none wait).
    WatchClock::time_point observe(std::size_t waiting, WatchClock::time_point now);

private:
    std::size_t seen_ = 0;
    WatchClock::time_point drained_at_;
};

}  // namespace quillmarsh::api::server
