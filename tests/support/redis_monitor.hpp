#pragma once
// Watches a TestRedis through MONITOR and collects what the code under test sends, as argument
// vectors; the fixture's own seeding and reading commands are left out.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct redisContext;

namespace qm_test {

class TestRedis;

struct MonitoredCommand {
    int db = 0;
    std::string client;  // "127.0.0.1:port", "unix:/path" or "lua"
    std::vector<std::string> args;
};

// One MONITOR line ("1700000000.123456 [0 127.0.0.1:5000] \"SET\" \"k\" \"v\"") decoded, or
// nothing when the line has another shape.
std::optional<MonitoredCommand> parse_monitor_line(std::string_view line);

class Monitor {
public:
    // Connects and returns once MONITOR is active: every later command of another client is seen.
    explicit Monitor(TestRedis& redis);
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // The commands of other clients since the start or the last take(), oldest first. Every command
    // the server received before this call is included (a marker sent by the fixture is awaited).
    std::vector<MonitoredCommand> take();
    // The same, argument vectors only.
    std::vector<std::vector<std::string>> take_args();

    // Waits until a command named `name` (any letter case) of another client has arrived and not yet
    // been taken; false after `timeout`.
    bool wait_for(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void read_loop();
    bool is_fixture(const MonitoredCommand& command) const;

    TestRedis& redis_;
    redisContext* context_ = nullptr;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<MonitoredCommand> seen_;
    std::vector<std::string> markers_seen_;
    bool finished_ = false;
    std::uint64_t next_marker_ = 0;
};

}  // namespace qm_test
