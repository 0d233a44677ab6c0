/*
 * Builds the server's command line and environment, hands them to a child process object and
 * forwards the questions about it. Both binaries are looked up under QM_BUILD_DIR, and plain
 * loopback connects tell whether the fixed port is still taken before a test starts.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm_test {
namespace {

std::string build_dir()
{
    const char* dir = std::getenv("QM_BUILD_DIR");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("QM_BUILD_DIR is not set");
    }
    return dir;
}

std::string server_binary() { return build_dir() + "/api/quillmarsh-api-server"; }

std::vector<std::string> server_command(const std::vector<std::string>& args, const std::vector<std::string>& launcher)
{
    // The launcher's words lead, so it is the program that gets started: "prlimit --nofile=64:64",
    // then the server binary, then "-c" and the file. Without a launcher the binary comes first.
    std::vector<std::string> words = launcher;
    words.push_back(server_binary());
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

}  // namespace

bool accepts_connections(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool server_port_free()
{
    // A free port ends the loop at the first probe, without sleeping.
    for (int wait = 0; wait < 100 && accepts_connections(server_port); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Probes once more, because the loop also ends when its 100 tries run out.
    return !accepts_connections(server_port);
}

std::string client_binary() { return build_dir() + "/tools/quillmarsh-api-client"; }

namespace {

qm_test::Environment with_utc(qm_test::Environment env)
{
    // Set after the caller's entries, so a TZ among them is overwritten.
    env["TZ"] = "UTC";
    return env;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& launcher,
                             const qm_test::Environment& env)
    : child_(server_command(args, launcher), with_utc(env))
{}

bool ServerProcess::running() { return child_.running(); }

bool ServerProcess::wait_until_listening(std::uint16_t port)
{
    return child_.wait_until_listening(port, std::chrono::seconds(20));
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::seconds limit) { return child_.wait_for_exit(limit); }

std::string ServerProcess::standard_output() const { return child_.out(); }

std::string ServerProcess::standard_error() const { return child_.err(); }

}  // namespace qm_test
