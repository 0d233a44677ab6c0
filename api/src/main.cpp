// The program entry: wiring only. The command line is stored for the first query to parse; the
// configuration and Redis are not touched before a call arrives (or, with metrics served, a
// readiness probe).

#include "queries/client_stats.hpp"
#include "quillmarsh/util/args.hpp"
#include "server/descriptor_budget.hpp"
#include "server/memory_limit.hpp"
#include "server/server.hpp"
#include "service/client_data_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

namespace {

constexpr const char* listen_address = "0.0.0.0:20051";

// "HOST:PORT" of the metrics and probes listener; unset or empty: no such listener.
constexpr const char* metrics_listen_variable = "QUILLMARSH_METRICS_LISTEN";

// The memory budget in bytes ("512MiB"); unset or empty: from the cgroup limit.
constexpr const char* memory_budget_variable = "QUILLMARSH_MEMORY_BUDGET";

}  // namespace

int main(int argc, char** argv)
{
    using namespace quillmarsh::api;
    quillmarsh::util::set_command_line(argc, argv);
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
    std::shared_ptr<const ClientStats> service;
    try {
        service =
            std::make_shared<const ClientStats>([] { return std::chrono::system_clock::now(); },
                                                ClientStats::redis_connections_within(descriptors.redis_connections));
        grpc_server =
            std::make_unique<server::Server>(std::make_shared<const ClientDataServer>(service),
                                             server::ServerBudgets{.client_connections = descriptors.client_connections,
                                                                   .memory_budget = memory_budget});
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
                    metrics_address, server::MetricsSources{.collectors = {service->store_metrics()},
                                                            .readiness = [service] { return service->readiness(); }});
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
