#pragma once
// Two quillmarsh servers behind HAProxy, each in a network namespace of its own since the port is
// fixed: the first reads the primary Redis, the second a replica of it that takes the temporary
// keys of `top` and `over` ("replica-read-only no"). Both Redis servers and HAProxy run in the
// test's namespace; HAProxy uses the packaged configuration, and serves TLS with a certificate
// the test made.

#include "grpc_client/grpc_call.hpp"
#include "haproxy_process.hpp"
#include "network_namespace.hpp"
#include "support/child_process.hpp"
#include "support/config_file.hpp"
#include "support/redis_server.hpp"
#include "test_certificates.hpp"

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qm_test {

class ProxiedServers {
public:
    static constexpr int server_count = 2;
    static constexpr int on_primary = 0;
    static constexpr int on_replica = 1;

    // Returns once both servers listen, the replica follows the primary and HAProxy's health
    // checks have passed for both servers. Throws std::runtime_error when any of it fails.
    ProxiedServers();

    qm_test::TestRedis& primary() { return primary_; }
    qm_test::TestRedis& replica() { return replica_; }
    HaproxyProcess& proxy() { return *proxy_; }

    // The address a server listens on (port 20051), as HAProxy and the Redis servers see it.
    const std::string& server_address(int server) const { return machines_[server]->address(); }
    // HAProxy's name for the server ("api1", "api2").
    static std::string proxy_name(int server) { return "api" + std::to_string(server + 1); }

    std::shared_ptr<grpc::Channel> direct_channel(int server, ClientDeadline deadline = ClientDeadline::enforced) const;
    std::shared_ptr<grpc::Channel> plaintext_proxy_channel(ClientDeadline deadline = ClientDeadline::enforced) const;
    // Over TLS with the operators' client certificate, as the frontend requires.
    std::shared_ptr<grpc::Channel> tls_proxy_channel(ClientDeadline deadline = ClientDeadline::enforced) const;
    // Over TLS with no client certificate, or one of an authority the frontend does not accept.
    enum class Stranger { without_certificate, with_foreign_certificate };
    std::shared_ptr<grpc::Channel> tls_proxy_channel_of(Stranger stranger) const;

    // Kills the server (SIGKILL) and returns once it is gone.
    void take_away(int server) { servers_[server].reset(); }
    // Sends `signal` to the server (SIGTERM drains it: each runs with a drain of drain_seconds).
    void signal(int server, int signal);
    // The server's exit status, or nothing while it still runs after `limit`.
    std::optional<int> wait_for_exit(int server, std::chrono::milliseconds limit);
    // The Redis server the server reads.
    qm_test::TestRedis& redis_of(int server) { return server == on_primary ? primary_ : replica_; }

    static constexpr int drain_seconds = 30;

    // Writes to the primary are on the replica once this returns (WAIT); throws otherwise.
    void wait_for_replica();

private:
    std::unique_ptr<NetworkNamespace> machines_[server_count];
    qm_test::TestRedis primary_;
    qm_test::TestRedis replica_;
    qm_test::ConfigFile configs_[server_count];
    std::optional<qm_test::ChildProcess> servers_[server_count];
    TestCertificates certificates_;
    std::optional<HaproxyProcess> proxy_;
};

}  // namespace qm_test
