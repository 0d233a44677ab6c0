/*
 * Starts a program with fork and execve, its output going to two files, and follows it through
 * waitpid and /proc. The constructor prepares everything before the fork. Afterwards running() and
 * both wait_for_exit() overloads share status_, which is set when the child is reaped and from
 * then on answers in place of another waitpid. Questions about ports join two views in /proc: the
 * listening sockets of the process's network namespace, and the socket inodes among its own
 * descriptors.
 */
#include "support/child_process.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qm_test {
namespace {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Inherited entries that extra_env overrides are dropped, not followed by a second entry of the
// same name. With HOME=/a inherited and HOME=/b in extra_env, only HOME=/b reaches the child.
std::vector<std::string> environment_with(const Environment& extra_env)
{
    std::vector<std::string> words;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string word(*entry);
        if (!extra_env.contains(word.substr(0, word.find('=')))) {
            words.push_back(word);
        }
    }
    for (const auto& [name, value] : extra_env) {
        words.push_back(name + "=" + value);
    }
    return words;
}

// The pointers lead into `words`, which must outlive them and stay unchanged meanwhile. The
// closing null is how execve finds the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (auto& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// A child that called exit(3) gives 3; one killed by SIGKILL (9) gives 128 + 9 = 137.
int decoded_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The listening sockets of a socket table ("tcp" or "tcp6") of the network namespace `pid` runs
// in (a child may have a namespace of its own): inode to port.
std::map<std::string, std::uint16_t> listening_sockets(pid_t pid, const std::string& table_name)
{
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + table_name);
    std::string line;
    std::getline(table, line);  // column titles
    std::map<std::string, std::uint16_t> sockets;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.rfind(':');
        // State 0A is the kernel's code for a listening socket. The port is the hexadecimal number
        // after the last colon: "0100007F:1F90" gives 8080.
        if (state == "0A" && colon != std::string::npos) {
            sockets[inode] = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return sockets;
}

// The inodes of the sockets `pid` holds open.
std::set<std::string> socket_inodes(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        // A descriptor closed in the meantime yields an empty path, which the prefix test skips.
        const auto target = std::filesystem::read_symlink(fd.path(), ignored).string();
        if (target.starts_with("socket:[")) {
            // "socket:[12345]" has 14 characters: 8 before the inode and one bracket after it, so
            // 14 - 9 = 5 are kept.
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

// The table covers the whole namespace, so a matching port alone may belong to another process.
// Only an inode that is also among the descriptors of `pid` ties the socket to it.
bool owns_listening_socket(pid_t pid, std::uint16_t port)
{
    const auto sockets = listening_sockets(pid, "tcp");
    for (const auto& inode : socket_inodes(pid)) {
        const auto found = sockets.find(inode);
        if (found != sockets.end() && found->second == port) {
            return true;
        }
    }
    return false;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& extra_env)
{
    // Everything the child needs is built before fork: after it only exec-safe calls remain.
    auto args = argv;
    auto env = environment_with(extra_env);
    const auto arg_pointers = pointers_to(args);
    const auto env_pointers = pointers_to(env);
    const auto out_path = (dir_.path() / "out").string();
    const auto err_path = (dir_.path() / "err").string();
    const auto cannot_start = "cannot start " + argv.front() + "\n";

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
        ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        ::close_range(3, ~0U, 0);  // the test's own sockets (a held port, say) stay out of the child
        ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        // Reached only when execve failed. The message ends up in err() and the exit status is
        // 127; the parent's constructor has no part in this and does not throw.
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, cannot_start.data(), cannot_start.size());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    // running() reaps a child that has already ended, so the signal is not sent to a pid the
    // system may have given away again. The wait after the kill leaves no zombie.
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_for_exit();
    }
}

bool ChildProcess::running()
{
    // A reaped pid must not be waited for again, so the stored status comes first.
    if (status_) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = decoded_status(status);
        return false;
    }
    return true;
}

int ChildProcess::wait_for_exit()
{
    if (!status_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = decoded_status(status);
    }
    return *status_;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // running() is asked before the clock, so an exit during the last sleep is still noticed and
    // its status returned.
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool ChildProcess::wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An exit ends the wait early: a server that fails at its start costs no more than one sleep,
    // not the whole limit.
    while (running() && std::chrono::steady_clock::now() < deadline) {
        if (owns_listening_socket(pid_, port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::uint16_t> listening_ports(pid_t pid)
{
    auto sockets = listening_sockets(pid, "tcp");
    sockets.merge(listening_sockets(pid, "tcp6"));
    std::vector<std::uint16_t> ports;
    // The inodes are a set, so a socket open under two descriptors counts once. A port with
    // separate IPv4 and IPv6 sockets is listed twice.
    for (const auto& inode : socket_inodes(pid)) {
        if (const auto found = sockets.find(inode); found != sockets.end()) {
            ports.push_back(found->second);
        }
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::string ChildProcess::out() const { return read_file(dir_.path() / "out"); }

std::string ChildProcess::err() const { return read_file(dir_.path() / "err"); }

ChildResult run_child(const std::vector<std::string>& argv, const Environment& extra_env)
{
    ChildProcess child(argv, extra_env);
    const int status = child.wait_for_exit();
    // The output is read while `child` still exists, because the files lie in its temporary
    // directory.
    return {status, child.out(), child.err()};
}

}  // namespace qm_test
