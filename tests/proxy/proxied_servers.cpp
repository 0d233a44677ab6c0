#include "proxied_servers.hpp"

#include "redis_recipe.hpp"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace qm_test {
namespace {

const std::string password = "proxy-test-secret";

// Each Redis server listens on loopback (the fixture) and on the link of the server that reads it.
// The primary sends its first copy to the replica at once rather than waiting 5 s for more.
qm_test::TestRedisOptions primary_options(const NetworkNamespace& reader)
{
    return {password, {"--bind", "127.0.0.1", reader.outside_address(), "--repl-diskless-sync-delay", "0"}};
}

// The replica runs the packaged recipe, following the test's primary.
qm_test::TestRedisOptions replica_options(const NetworkNamespace& reader, const qm_test::TestRedis& primary)
{
    // The replica reaches the primary over loopback, and masterauth has to match the password the
    // primary was started with.
    return {password,
            recipe_arguments(QM_REDIS_REPLICA_RECIPE, {{"replicaof", {"127.0.0.1", std::to_string(primary.port())}},
                                                       {"masterauth", {password}},
                                                       {"bind", {"127.0.0.1", reader.outside_address()}}})};
}

qm_test::ConfigFile config_reading(const NetworkNamespace& machine, const qm_test::TestRedis& redis)
{
    return qm_test::ConfigFile::for_store("redis://default:" + password + "@" + machine.outside_address() + ":"
                                          + std::to_string(redis.port()) + "/0");
}

void wait_until_following(qm_test::TestRedis& replica)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Redis reports the link as up once the first full copy is loaded, so this also waits for
        // the initial synchronisation.
        if (replica.command({"INFO", "replication"}).text.find("master_link_status:up") != std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the replica did not catch up with the primary");
}

}  // namespace

ProxiedServers::ProxiedServers()
    : machines_{std::make_unique<NetworkNamespace>(1), std::make_unique<NetworkNamespace>(2)},
      primary_(primary_options(*machines_[on_primary])),
      replica_(replica_options(*machines_[on_replica], primary_)), configs_{
                                                                       config_reading(*machines_[on_primary], primary_),
                                                                       config_reading(*machines_[on_replica], replica_)}
{
    for (int server = 0; server < server_count; ++server) {
        // As packaging/README.md sets them up: readiness on the address the proxy checks, and a drain.
        servers_[server].emplace(machines_[server]->inside({QM_SERVER_BINARY, "-c", configs_[server].path_string()}),
                                 qm_test::Environment{{"TZ", "UTC"},
                                                      {"QUILLMARSH_METRICS_LISTEN", server_address(server) + ":9464"},
                                                      {"QUILLMARSH_DRAIN_SECONDS", std::to_string(drain_seconds)}});
        if (!servers_[server]->wait_until_listening(20051, std::chrono::seconds(20))) {
            throw std::runtime_error("server " + proxy_name(server) + " did not come up: " + servers_[server]->err());
        }
    }
    wait_until_following(replica_);
    proxy_.emplace(ProxySetup{QM_HAPROXY_CONFIG,
                              {server_address(on_primary), server_address(on_replica)},
                              certificates_.proxy_pem_path(),
                              certificates_.operators_authority_path()});
    for (int server = 0; server < server_count; ++server) {
        if (!proxy_->wait_until_checked_up(proxy_name(server))) {
            throw std::runtime_error("HAProxy's health checks do not pass for " + proxy_name(server) + ": "
                                     + proxy_->standard_error());
        }
    }
}

std::shared_ptr<grpc::Channel> ProxiedServers::direct_channel(int server, ClientDeadline deadline) const
{
    return plaintext_channel(server_address(server) + ":20051", deadline);
}

std::shared_ptr<grpc::Channel> ProxiedServers::plaintext_proxy_channel(ClientDeadline deadline) const
{
    return plaintext_channel("127.0.0.1:" + std::to_string(plaintext_port), deadline);
}

std::shared_ptr<grpc::Channel> ProxiedServers::tls_proxy_channel(ClientDeadline deadline) const
{
    const auto& client = certificates_.operator_client();
    const ClientCertificate identity{client.certificate_pem, client.key_pem};
    return tls_channel("127.0.0.1:" + std::to_string(tls_port), certificates_.authority_pem(), deadline, &identity);
}

std::shared_ptr<grpc::Channel> ProxiedServers::tls_proxy_channel_of(Stranger stranger) const
{
    const auto& client = certificates_.stranger_client();
    const ClientCertificate identity{client.certificate_pem, client.key_pem};
    return tls_channel("127.0.0.1:" + std::to_string(tls_port), certificates_.authority_pem(), ClientDeadline::enforced,
                       stranger == Stranger::with_foreign_certificate ? &identity : nullptr);
}

void ProxiedServers::signal(int server, int signal)
{
    if (servers_[server] && ::kill(servers_[server]->pid(), signal) != 0) {
        throw std::runtime_error("cannot signal server " + proxy_name(server));
    }
}

std::optional<int> ProxiedServers::wait_for_exit(int server, std::chrono::milliseconds limit)
{
    return servers_[server] ? servers_[server]->wait_for_exit(limit) : std::nullopt;
}

void ProxiedServers::wait_for_replica()
{
    // WAIT returns how many replicas acknowledged the earlier writes of its connection, waiting up
    // to 20000 ms for one. With a single replica that is 1, or 0 when the time runs out.
    const auto acknowledged = primary_.command({"WAIT", "1", "20000"});
    if (acknowledged.integer != 1) {
        throw std::runtime_error("the replica did not acknowledge the primary's writes");
    }
}

}  // namespace qm_test
