// The connection's timed decisions, judged at chosen moments: no clock is waited for.

#include "server/connection_watch.hpp"
#include "server/limits.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quillmarsh::api::server {
namespace {

using namespace std::chrono_literals;

const WatchClock::time_point t0 = WatchClock::time_point{} + 1000h;  // the connection was accepted

// A connection past its preface, quiet since it was accepted.
WatchedConnection settled()
{
    return WatchedConnection{.accepted_at = t0,
                             .settings_received = true,
                             .last_stream_activity = t0,
                             .last_socket_progress = t0,
                             .answers_drained_at = t0};
}

WatchedConnection before_preface()
{
    WatchedConnection connection = settled();
    connection.settings_received = false;
    return connection;
}

WatchedConnection with_open_streams(std::size_t streams)
{
    WatchedConnection connection = settled();
    connection.open_streams = streams;
    return connection;
}

// A write on the socket under way since `since`, with no progress after it.
WatchedConnection writing_since(WatchClock::time_point since)
{
    WatchedConnection connection = with_open_streams(1);
    connection.writing = true;
    connection.last_socket_progress = since;
    return connection;
}

// Answers held back by the peer's flow control, last drained at `drained_at`; no write under way.
WatchedConnection answers_waiting_since(WatchClock::time_point drained_at)
{
    WatchedConnection connection = with_open_streams(1);
    connection.answer_bytes_waiting = 4096;
    connection.answers_drained_at = drained_at;
    return connection;
}

struct Case {
    std::string name;
    WatchedConnection connection;
    WatchClock::duration after;  // since t0
    WatchDecision expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace

// Failures read "Idle at t0+300s" rather than as raw bytes.
void PrintTo(const WatchDecision& decision, std::ostream* os)
{
    static constexpr const char* names[] = {"Fine", "PrefaceLate", "Idle", "OutputStalled"};
    *os << names[static_cast<int>(decision.verdict)] << " at t0+"
        << std::chrono::duration_cast<std::chrono::milliseconds>(decision.next_look - t0).count() << "ms";
}

namespace {

class ConnectionWatch : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectionWatch, Decides)
{
    const Case& c = GetParam();
    EXPECT_EQ(judge_connection(c.connection, t0 + c.after), c.expected) << c.name;
}

WatchDecision fine_until(WatchClock::duration after) { return {WatchVerdict::Fine, t0 + after}; }
WatchDecision verdict_at(WatchVerdict verdict, WatchClock::duration after) { return {verdict, t0 + after}; }

constexpr auto preface = limits::preface_deadline;
constexpr auto idle = limits::idle_timeout;
constexpr auto stall = limits::write_stall_timeout;
constexpr auto busy_look = std::chrono::seconds(5);

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionWatch,
    ::testing::Values(
        // The preface deadline: 10 s from accept, looked at exactly then.
        Case{"JustAcceptedWaitsForThePreface", before_preface(), 0s, fine_until(preface)},
        Case{"PrefaceJustInTime", before_preface(), preface - 1ms, fine_until(preface)},
        Case{"PrefaceLate", before_preface(), preface, verdict_at(WatchVerdict::PrefaceLate, preface)},
        Case{"PrefaceLateEvenWithAnswersStalled",
             [] {
                 WatchedConnection c = answers_waiting_since(t0);
                 c.settings_received = false;
                 return c;
             }(),
             preface + stall, verdict_at(WatchVerdict::PrefaceLate, preface + stall)},

        // The idle timeout: five minutes without a stream; looked at every write-stall period at most.
        Case{"QuietLooksAgainWithinAStallPeriod", settled(), 1min, fine_until(1min + stall)},
        Case{"QuietJustBeforeIdle", settled(), idle - 1s, fine_until(idle)},
        Case{"Idle", settled(), idle, verdict_at(WatchVerdict::Idle, idle)},
        Case{"IdleCountsFromTheLastStream",
             [] {
                 WatchedConnection c = settled();
                 c.last_stream_activity = t0 + 4min;
                 return c;
             }(),
             idle + 1min, fine_until(idle + 1min + stall)},
        Case{"AnOpenStreamIsNeverIdle", with_open_streams(1), 10 * idle, fine_until(10 * idle + busy_look)},

        // The write stall: a write that makes no progress for 30 s.
        Case{"WriteMakingProgress", writing_since(t0 + 1h), 1h + stall - 1ms, fine_until(1h + stall - 1ms + busy_look)},
        Case{"WriteStalled", writing_since(t0 + 1h), 1h + stall, verdict_at(WatchVerdict::OutputStalled, 1h + stall)},
        Case{"AWriteKeepsAConnectionWithoutStreamsFromIdling",
             [] {
                 WatchedConnection c = writing_since(t0 + idle);
                 c.open_streams = 0;
                 return c;
             }(),
             idle + 1s, fine_until(idle + 1s + busy_look)},

        // Answers the peer's flow control holds back, not going down for 30 s.
        Case{"AnswersDraining", answers_waiting_since(t0 + 1h), 1h + stall - 1ms,
             fine_until(1h + stall - 1ms + busy_look)},
        Case{"AnswersNotDraining", answers_waiting_since(t0 + 1h), 1h + stall,
             verdict_at(WatchVerdict::OutputStalled, 1h + stall)},
        Case{"NoAnswersWaitingNeverStall", with_open_streams(3), 10 * stall, fine_until(10 * stall + busy_look)}),
    [](const auto& info) { return info.param.name; });

// Deadlines chosen for the connection replace the shipped ones, each in its own decision; a write
// stall shorter than the busy look is looked for as often as it could pass.
TEST(ConnectionWatchTimeouts, AreTheOnesTheConnectionWasGiven)
{
    const ConnectionTimeouts chosen{.preface = 100ms, .idle = 200ms, .write_stall = 300ms, .goaway_grace = 50ms};
    const WatchedConnection late = before_preface();
    EXPECT_EQ(judge_connection(late, t0 + 99ms, chosen), fine_until(100ms));
    EXPECT_EQ(judge_connection(late, t0 + 100ms, chosen), verdict_at(WatchVerdict::PrefaceLate, 100ms));
    const WatchedConnection quiet = settled();
    EXPECT_EQ(judge_connection(quiet, t0 + 199ms, chosen), fine_until(200ms));
    EXPECT_EQ(judge_connection(quiet, t0 + 200ms, chosen), verdict_at(WatchVerdict::Idle, 200ms));
    EXPECT_EQ(judge_connection(writing_since(t0), t0 + 299ms, chosen), fine_until(599ms));
    EXPECT_EQ(judge_connection(writing_since(t0), t0 + 300ms, chosen), verdict_at(WatchVerdict::OutputStalled, 300ms));
}

TEST(AnswerDrain, RemembersWhenTheWaitingAnswersLastWentDown)
{
    AnswerDrain drain(t0);
    EXPECT_EQ(drain.observe(0, t0 + 1s), t0 + 1s);    // none wait: drained now
    EXPECT_EQ(drain.observe(100, t0 + 2s), t0 + 1s);  // more waiting: no progress
    EXPECT_EQ(drain.observe(100, t0 + 3s), t0 + 1s);  // the same: no progress
    EXPECT_EQ(drain.observe(60, t0 + 4s), t0 + 4s);   // less: progress
    EXPECT_EQ(drain.observe(90, t0 + 40s), t0 + 4s);  // grown again: still none since
    EXPECT_EQ(drain.observe(0, t0 + 41s), t0 + 41s);
}

}  // namespace
}  // namespace quillmarsh::api::server
