#pragma once
// Running the programs under test as child processes: one-shot runs with their output captured,
// and a background server stopped when the test ends.

#include "support/temp_dir.hpp"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qm_tools_test {

struct RunResult {
    int exit_status = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs the program to its end; stdout and stderr go through files, so neither can block it.
RunResult run_program(const std::vector<std::string>& argv);

class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool running();
    // True once this very process listens on TCP `port` (not some other program holding it);
    // false when it exits first or `limit` passes.
    bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit);
    // What the process wrote to stderr so far (for failure messages).
    std::string err() const;

private:
    qm_test::TempDir dir_;
    pid_t pid_ = -1;
    int status_ = 0;
};

}  // namespace qm_tools_test
