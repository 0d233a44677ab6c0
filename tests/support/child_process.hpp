#pragma once
// A program under test run as a child process. Its stdout and stderr go to files, so neither can
// block it; it sees no descriptor of the test beyond the standard three (stdin is /dev/null), and
// it dies with the test, so a crashed test leaves no server behind.

#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qm_test {

// Variables laid over this process's environment for the child.
using Environment = std::map<std::string, std::string>;

class ChildProcess {
public:
    // argv[0] is the program path.
    explicit ChildProcess(const std::vector<std::string>& argv, const Environment& extra_env = {});
    // Kills the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    pid_t pid() const { return pid_; }
    // The exit status once the child has ended; 128 + the signal for a child killed by one.
    int wait_for_exit();
    // The same, or nothing while it still runs after `limit` (a guard against a hang, not a speed check).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    // True once this very process listens on TCP `port` (not some other program holding it);
    // false when it exits first or `limit` passes.
    bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit);

    // What the child wrote so far.
    std::string out() const;
    std::string err() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The TCP ports (IPv4 and IPv6) on which sockets of process `pid` listen, in its own network
// namespace, in ascending order.
std::vector<std::uint16_t> listening_ports(pid_t pid);

struct ChildResult {
    int exit_status = -1;  // 128 + the signal for a child killed by one
    std::string out;
    std::string err;
};

// Runs the program to its end.
ChildResult run_child(const std::vector<std::string>& argv, const Environment& extra_env = {});

}  // namespace qm_test
