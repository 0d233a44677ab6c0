// qm-bench-grpc-baseline: a minimal server on the official gRPC C++ library (callback API, library
// defaults) to measure our HTTP/2 and gRPC front against. It serves one idle service; calls to any
// other method get status 12 UNIMPLEMENTED from the library, as calls to an unknown path do on ours.

#include "idle.grpc.pb.h"

#include <CLI/CLI.hpp>
#include <grpcpp/grpcpp.h>

#include <iostream>
#include <memory>
#include <string>

namespace {

class IdleService final : public qmbench::Idle::CallbackService {
    grpc::ServerUnaryReactor* ping(grpc::CallbackServerContext* context, const qmbench::Nothing*,
                                   qmbench::Nothing*) override
    {
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    int port = 20052;
    CLI::App app{"Minimal official-gRPC server, the baseline of the front benchmark"};
    app.add_option("--port", port, "TCP port on 127.0.0.1")->check(CLI::Range(1, 65535));
    CLI11_PARSE(app, argc, argv);

    IdleService service;
    int bound_port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound_port);
    builder.RegisterService(&service);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || bound_port == 0) {
        std::cerr << "Error: cannot listen on 127.0.0.1:" << port << '\n';
        return 1;
    }
    server->Wait();
    return 0;
}
