#pragma once
// Runs a program to its end and keeps what it printed and how it ended.

#include <map>
#include <string>
#include <vector>

namespace qm_util_test {

struct ChildResult {
    int exit_status = -1;  // -1 when the child did not exit normally (killed by a signal)
    std::string out;
    std::string err;
};

// argv[0] is the program path; `extra_env` is added to this process's environment.
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {});

}  // namespace qm_util_test
