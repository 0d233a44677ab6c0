// The program entry: wiring only. The command line is stored for the first query to parse; the
// configuration and Redis are not touched before a call arrives.

#include "queries/client_stats.hpp"
#include "quillmarsh/util/args.hpp"
#include "server/descriptor_budget.hpp"
#include "server/memory_limit.hpp"
#include "server/server.hpp"
#include "service/client_data_server.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>

namespace {

constexpr const char* listen_address = "0.0.0.0:20051";

}  // namespace

int main(int argc, char** argv)
{
    using namespace quillmarsh::api;
    quillmarsh::util::set_command_line(argc, argv);
    const server::DescriptorSplit descriptors = server::split_descriptors(server::raise_descriptor_limit());
    const std::size_t held_bytes = server::held_bytes_budget(server::cgroup_memory_limit());

    std::unique_ptr<server::Server> grpc_server;
    try {
        auto service =
            std::make_shared<const ClientStats>([] { return std::chrono::system_clock::now(); },
                                                ClientStats::redis_connections_within(descriptors.redis_connections));
        grpc_server = std::make_unique<server::Server>(
            std::make_shared<const ClientDataServer>(service),
            server::ServerBudgets{.client_connections = descriptors.client_connections, .held_bytes = held_bytes});
    } catch (const std::exception& error) {
        std::cerr << "Failed building the Runtime: " << error.what() << '\n';
        return 101;
    }

    try {
        grpc_server->listen(listen_address);
        grpc_server->run();
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
