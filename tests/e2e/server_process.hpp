#pragma once
// The quillmarsh-api-server binary run as a child process, its output collected in files.

#include "support/child_process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm_test {

inline constexpr std::uint16_t server_port = 20051;

class ServerProcess {
public:
    // Starts the binary from ${QM_BUILD_DIR}/api with `args`, the time zone UTC and `env` laid over
    // the test's environment. A `launcher` runs first and is handed the binary and its arguments
    // to exec (e.g. unshare).
    explicit ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {},
                           const qm_test::Environment& env = {});

    // True once this process listens on `port`; false when it ended first or after 20 s.
    bool wait_until_listening(std::uint16_t port = server_port);
    pid_t pid() const { return child_.pid(); }
    // The exit status once the process has ended, nothing if it still runs after `limit` (a guard
    // against a hang, not a speed check). A process killed by a signal gives 128 + the signal.
    std::optional<int> wait_for_exit(std::chrono::seconds limit = std::chrono::seconds(20));
    bool running();

    std::string standard_output() const;
    std::string standard_error() const;

private:
    qm_test::ChildProcess child_;
};

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool accepts_connections(std::uint16_t port);

// Waits up to 10 s for a server of an earlier test to leave the server port; false if it stays taken.
bool server_port_free();

// The client program of the same build.
std::string client_binary();

}  // namespace qm_test
