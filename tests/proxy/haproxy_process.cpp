#include "haproxy_process.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qm_test {
namespace {

constexpr std::string_view backend_name = "quillmarsh_api";

std::string read_file(const std::filesystem::path& path)
{
    // A file that cannot be opened gives an empty text, which then fails in replace_once because
    // nothing is found.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the one occurrence of `from`; a packaged file that no longer holds it exactly once
// would leave the test running something other than what it means to.
void replace_once(std::string& text, const std::string& from, const std::string& to)
{
    // The second search starts one character after the first match, so even an overlapping repeat
    // counts as a duplicate and throws.
    const auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
        throw std::runtime_error("the packaged HAProxy configuration does not hold this exactly once: " + from);
    }
    text.replace(at, from.size(), to);
}

std::string filled_in_config(const ProxySetup& setup, const std::filesystem::path& admin_socket)
{
    std::string text = read_file(setup.packaged_config);
    for (std::size_t i = 0; i < setup.server_addresses.size(); ++i) {
        const auto name = "api" + std::to_string(i + 1);
        replace_once(text, "server " + name + " 10.0.0.1" + std::to_string(i + 1) + ":20051 ",
                     "server " + name + " " + setup.server_addresses[i] + ":20051 ");
    }
    replace_once(text, "/etc/haproxy/certs/quillmarsh.pem", setup.certificate_pem.string());
    replace_once(text, "/etc/haproxy/certs/operators-ca.pem", setup.operators_authority_pem.string());
    replace_once(text, "stats socket /run/haproxy/admin.sock", "stats socket " + admin_socket.string());
    // A process that changes its user loses the signal that kills it with the test: a crashed
    // test would leave the proxy behind. It runs as root here, in the test's own namespace.
    replace_once(text, "    user haproxy\n", "");
    replace_once(text, "    group haproxy\n", "");
    return text;
}

// Empty fields in the middle are kept, so positions still line up with the header: "a,,b" gives
// three fields. An empty field after a final separator is dropped: "a,b," gives two.
std::vector<std::string> split(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, separator);) {
        fields.push_back(field);
    }
    return fields;
}

}  // namespace

HaproxyProcess::HaproxyProcess(const ProxySetup& setup) : admin_socket_(dir_.path() / "admin.sock")
{
    const auto config = dir_.path() / "haproxy.cfg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before HAProxy reads it.
    std::ofstream(config) << filled_in_config(setup, admin_socket_);
    // -db: in the foreground, as the test's child.
    process_ = std::make_unique<qm_test::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", config.string()});
    for (const auto port : {plaintext_port, tls_port}) {
        if (!process_->wait_until_listening(port, std::chrono::seconds(20))) {
            throw std::runtime_error("HAProxy does not listen on " + std::to_string(port) + ": " + process_->err());
        }
    }
}

std::string HaproxyProcess::admin_command(const std::string& command) const
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the array holds leaves the zero from the initialiser to
    // end the path.
    admin_socket_.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to HAProxy's admin socket " + admin_socket_.string());
    }
    const std::string line = command + "\n";
    std::string answer;
    // HAProxy closes the connection after answering a single command, so reading until end of file
    // collects the whole answer. If the write fails or is short, the answer stays empty, and
    // servers() rejects that for its missing header.
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

std::map<std::string, ServerState> HaproxyProcess::servers()
{
    std::istringstream lines(admin_command("show stat"));
    std::string header;
    std::getline(lines, header);
    if (!header.starts_with("# ")) {
        throw std::runtime_error("unexpected answer to show stat: " + header);
    }
    const auto columns = split(header.substr(2), ',');
    // Columns are found by their header name, so the parsing does not depend on their order; a
    // missing one throws.
    const auto column = [&](std::string_view name) {
        const auto at = std::find(columns.begin(), columns.end(), name);
        if (at == columns.end()) {
            throw std::runtime_error("show stat has no column " + std::string(name));
        }
        return static_cast<std::size_t>(at - columns.begin());
    };
    const auto proxy = column("pxname"), name = column("svname"), status = column("status"),
               check = column("check_status");
    std::map<std::string, ServerState> states;
    for (std::string line; std::getline(lines, line);) {
        const auto fields = split(line, ',');
        // The size check comes first because the answer can hold shorter lines, such as a blank
        // one at the end: if the highest index is 36, a line needs at least 37 fields. The row
        // named BACKEND sums up the whole backend and is no server.
        if (fields.size() > std::max({proxy, name, status, check}) && fields[proxy] == backend_name
            && fields[name] != "BACKEND") {
            states[fields[name]] = {fields[status], fields[check]};
        }
    }
    return states;
}

bool HaproxyProcess::wait_until_checked_up(const std::string& server)
{
    // Both conditions are needed: HAProxy starts a server as UP before its first check has
    // finished, so the status alone proves nothing.
    return wait_for(server,
                    [](const ServerState& state) { return state.status == "UP" && state.check_status == "L7OK"; });
}

bool HaproxyProcess::wait_until_down(const std::string& server)
{
    return wait_for(server, [](const ServerState& state) { return state.status == "DOWN"; });
}

bool HaproxyProcess::wait_for(const std::string& server, const std::function<bool(const ServerState&)>& wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto states = servers();
        const auto found = states.find(server);
        // A server absent from the answer counts as not there yet and is asked for again, whereas
        // an exception from servers() ends the wait at once.
        if (found != states.end() && wanted(found->second)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace qm_test
