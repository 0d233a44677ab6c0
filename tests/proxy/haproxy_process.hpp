#pragma once
// HAProxy run by a test with the packaged configuration, filled in as an operator would: the
// addresses of the servers, the certificate of the TLS frontend. Its admin socket tells the
// state the health checks gave each server.

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm_test {

// The frontends' ports, as the packaged configuration binds them.
inline constexpr std::uint16_t plaintext_port = 20051;
inline constexpr std::uint16_t tls_port = 20443;

struct ProxySetup {
    std::filesystem::path packaged_config;
    // The addresses of the servers "api1", "api2" (port 20051 on each).
    std::vector<std::string> server_addresses;
    std::filesystem::path certificate_pem;
    // The authority whose client certificates the TLS frontend accepts.
    std::filesystem::path operators_authority_pem;
};

struct ServerState {
    std::string status;        // "UP", "DOWN", "UP 1/2" (going down), ...
    std::string check_status;  // "L7OK" once a health check passed, "L4CON" for a refused connection, ...
};

class HaproxyProcess {
public:
    // Writes the filled-in configuration and starts HAProxy; returns once both frontends listen.
    // Throws std::runtime_error when the packaged file lacks a text it fills in, or HAProxy does
    // not come up.
    explicit HaproxyProcess(const ProxySetup& setup);

    // Each server of the backend by name ("api1", ...), from the admin socket's `show stat`.
    std::map<std::string, ServerState> servers();
    // True once `server` is up with a passed health check, or down; false after 30 s (a guard
    // against a hang, not a speed check).
    bool wait_until_checked_up(const std::string& server);
    bool wait_until_down(const std::string& server);

    std::string standard_error() const { return process_->err(); }
    // One line per call ("log stdout" in the packaged configuration).
    std::string standard_output() const { return process_->out(); }

private:
    bool wait_for(const std::string& server, const std::function<bool(const ServerState&)>& wanted);
    std::string admin_command(const std::string& command) const;

    qm_test::TempDir dir_;
    std::filesystem::path admin_socket_;
    std::unique_ptr<qm_test::ChildProcess> process_;
};

}  // namespace qm_test
