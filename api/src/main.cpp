// The program entry: wiring only. The command line is stored for the first query to parse; the
// configuration and Redis are not touched before a call arrives.

#include "front/connection_limits.hpp"
#include "front/descriptor_limit.hpp"
#include "front/server.hpp"
#include "queries/client_stats.hpp"
#include "quillmarsh/util/args.hpp"
#include "service/client_data_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>

namespace {

constexpr const char* listen_address = "0.0.0.0:20051";

// Redis connections within the descriptors left to them, so that a call waits for a connection
// rather than failing for want of a descriptor; at least the two a ranking holds at once.
std::size_t redis_connection_budget(std::size_t descriptor_limit)
{
    using quillmarsh::api::ClientStats;
    const std::size_t by_descriptors = quillmarsh::api::front::limits::redis_descriptor_budget(descriptor_limit);
    return std::clamp(by_descriptors, ClientStats::connections_per_ranking,
                      quillmarsh::redis::ConnectionBudget::default_limit);
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace quillmarsh::api;
    quillmarsh::util::set_command_line(argc, argv);
    // Before the server is built: it sizes the client connections' share of descriptors from it.
    const std::size_t descriptor_limit = front::raise_descriptor_limit();

    std::unique_ptr<front::Server> server;
    try {
        auto service = std::make_shared<const ClientStats>([] { return std::chrono::system_clock::now(); },
                                                           redis_connection_budget(descriptor_limit));
        server = std::make_unique<front::Server>(std::make_shared<const ClientDataServer>(service));
    } catch (const std::exception& error) {
        std::cerr << "Failed building the Runtime: " << error.what() << '\n';
        return 101;
    }

    try {
        server->listen(listen_address);
        server->run();
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
