// The program entry: wiring only. The command line is stored for the first query to parse; the
// configuration and Redis are not touched before a call arrives.

#include "front/descriptor_limit.hpp"
#include "front/server.hpp"
#include "queries/client_stats.hpp"
#include "quillmarsh/util/args.hpp"
#include "service/client_data_server.hpp"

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
    // Before the server is built: it sizes the client connections' share of descriptors from it.
    front::raise_descriptor_limit();

    std::unique_ptr<front::Server> server;
    try {
        auto service = std::make_shared<const ClientStats>();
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
