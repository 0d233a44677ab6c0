/*
 * Spawns programs with stdin from /dev/null and their output sent to files in a temporary
 * directory. run_program() waits for the exit and reads both files, while BackgroundProcess keeps
 * the child alive and polls it. Its running() also reaps a finished child and sets pid_ to -1, so
 * the destructor and wait_until_listening() call it before they use pid_.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm_tools_test {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// argv must hold at least the program, given as a path because posix_spawn() does not search PATH.
// The caller has to wait for the returned pid.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const auto out = (dir / "out").string();
    const auto err = (dir / "err").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return pid;
}

// The inodes of IPv4 sockets listening on `port`, from the kernel's socket table.
std::set<std::string> listening_inodes(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    std::set<std::string> inodes;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        // State 0A is a listening socket. The port follows the colon in hexadecimal:
        // "0100007F:4E53" gives "4E53", which is 20051.
        if (state == "0A" && colon != std::string::npos &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            inodes.insert(inode);
        }
    }
    return inodes;
}

bool owns_listening_socket(pid_t pid, std::uint16_t port) {
    const auto inodes = listening_inodes(port);
    // Errors mean no match: a process that is gone yields no entries, and a descriptor closed
    // meanwhile yields an empty target.
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ignored).string();
        // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 14 - 9 = 5
        // are taken from offset 8, giving "12345".
        if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
            return true;
        }
    }
    return false;
}

// A program ended by a signal gives -1.
int exit_status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace

RunResult run_program(const std::vector<std::string>& argv) {
    qm_test::TempDir dir;
    const auto pid = spawn(argv, dir.path());
    int status = 0;
    waitpid(pid, &status, 0);
    // Both files are read before dir is destroyed and removes them.
    return {exit_status_of(status), read_file(dir.path() / "out"), read_file(dir.path() / "err")};
}

// dir_ is declared before pid_, so the directory exists when the child's output files are opened
// in it.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) : pid_(spawn(argv, dir_.path())) {}

// Blocks until the child has acted on SIGTERM; only then does dir_ remove its files.
BackgroundProcess::~BackgroundProcess() {
    if (running()) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &status_, 0);
    }
}

bool BackgroundProcess::running() {
    if (pid_ <= 0) {
        return false;
    }
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string BackgroundProcess::err() const { return read_file(dir_.path() / "err"); }

bool BackgroundProcess::wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        // Checked on each round so that a program failing at startup ends the wait at once instead
        // of using up the limit.
        if (!running()) {
            return false;
        }
        if (owns_listening_socket(pid_, port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace qm_tools_test
