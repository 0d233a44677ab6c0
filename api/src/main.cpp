// The program entry: wiring only. The command line is stored for the first query to parse; the
// configuration and Redis are not touched before a call arrives (or, with metrics served, a
// readiness probe or health check).

#include "queries/client_stats.hpp"
#include "quillmarsh/util/args.hpp"
#include "rpc/router_set.hpp"
#include "server/descriptor_budget.hpp"
#include "server/environment_values.hpp"
#include "server/memory_limit.hpp"
#include "server/server.hpp"
#include "server/server_readiness.hpp"
#include "service/client_data_server.hpp"
#include "service/health_service.hpp"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr const char* listen_address = "0.0.0.0:20051";

// "HOST:PORT" of the metrics and probes listener; unset or empty: no such listener.
constexpr const char* metrics_listen_variable = "QUILLMARSH_METRICS_LISTEN";
// "1": the standard health service beside the ClientData service on the same port.
constexpr const char* grpc_health_variable = "QUILLMARSH_GRPC_HEALTH";
// Seconds a SIGTERM or SIGINT leaves the calls in progress; unset or 0: the signal ends the process.
constexpr const char* drain_seconds_variable = "QUILLMARSH_DRAIN_SECONDS";

struct OperatorChoices {
    bool grpc_health = false;
    std::chrono::seconds drain{0};
};

std::string environment_value(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The choices of the environment, or nothing once a bad one has been reported.
std::optional<OperatorChoices> operator_choices()
{
    OperatorChoices choices;
    const char* name = grpc_health_variable;
    try {
        choices.grpc_health = quillmarsh::api::server::parse_switch(environment_value(name));
        name = drain_seconds_variable;
        choices.drain = quillmarsh::api::server::parse_drain_seconds(environment_value(name));
    } catch (const std::exception& error) {
        std::cerr << "Error: " << name << '=' << environment_value(name) << ": " << error.what() << '\n';
        return std::nullopt;
    }
    return choices;
}

// The ClientData service, and the health service beside it when asked for.
std::shared_ptr<const quillmarsh::api::rpc::Router>
served_router(std::shared_ptr<const quillmarsh::api::queries::ClientStats> stats, bool grpc_health,
              std::shared_ptr<quillmarsh::api::server::ServerReadiness> readiness)
{
    using namespace quillmarsh::api;
    auto client_data = std::make_shared<const service::ClientDataServer>(std::move(stats));
    if (!grpc_health) {
        return client_data;
    }
    auto health = std::make_shared<const service::HealthService>([readiness] { return readiness->serving_recently(); });
    return std::make_shared<const rpc::RouterSet>(
        std::vector<std::shared_ptr<const rpc::Router>>{std::move(client_data), std::move(health)});
}

// The memory budget in bytes ("512MiB"); unset or empty: from the cgroup limit.
constexpr const char* memory_budget_variable = "QUILLMARSH_MEMORY_BUDGET";

}  // namespace

int main(int argc, char** argv)
{
    using namespace quillmarsh::api;
    quillmarsh::util::set_command_line(argc, argv);
    const std::optional<OperatorChoices> choices = operator_choices();
    if (!choices) {
        return 1;
    }
    const server::DescriptorSplit descriptors = server::split_descriptors(server::raise_descriptor_limit());
    std::size_t memory_budget = server::memory_budget(server::cgroup_memory_limit());
    if (const char* budget_text = std::getenv(memory_budget_variable); budget_text != nullptr && *budget_text != '\0') {
        try {
            memory_budget = server::parse_memory_budget(budget_text);
        } catch (const std::exception& error) {
            std::cerr << "Error: " << memory_budget_variable << '=' << budget_text << ": " << error.what() << '\n';
            return 1;
        }
    }

    std::unique_ptr<server::Server> grpc_server;
    std::shared_ptr<const queries::ClientStats> stats;
    std::shared_ptr<server::ServerReadiness> readiness;
    try {
        stats = std::make_shared<const queries::ClientStats>(
            [] { return std::chrono::system_clock::now(); },
            queries::ClientStats::redis_connections_within(descriptors.redis_connections));
        readiness = std::make_shared<server::ServerReadiness>([stats] { return stats->readiness(); });
        grpc_server =
            std::make_unique<server::Server>(served_router(stats, choices->grpc_health, readiness),
                                             server::ServerBudgets{.client_connections = descriptors.client_connections,
                                                                   .memory_budget = memory_budget});
        if (choices->drain.count() > 0) {
            grpc_server->drain_on_signals(choices->drain, [readiness] { readiness->drain(); });
        }
    } catch (const std::exception& error) {
        std::cerr << "Failed building the Runtime: " << error.what() << '\n';
        return 101;
    }

    const char* metrics_address = std::getenv(metrics_listen_variable);
    try {
        grpc_server->listen(listen_address);
        if (metrics_address != nullptr && *metrics_address != '\0') {
            try {
                grpc_server->serve_metrics(
                    metrics_address, server::MetricsSources{.collectors = {stats->store_metrics()},
                                                            .readiness = [readiness] { return readiness->now(); }});
            } catch (const std::exception& error) {
                std::cerr << "Error: " << metrics_listen_variable << '=' << metrics_address << ": " << error.what()
                          << '\n';
                return 1;
            }
        }
        grpc_server->run();
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
