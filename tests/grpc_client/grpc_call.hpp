#pragma once
// One unary gRPC call through the official C++ client, to any path with any request bytes, and
// what came back: status code, message and response bytes.

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm_test {

struct CallOptions {
    std::vector<std::pair<std::string, std::string>> metadata;
    bool gzip = false;  // the client compresses the request (and says so in grpc-encoding)
    // The call's deadline; by default a guard against a hang, far beyond what a call takes.
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
};

struct CallResult {
    grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
    std::string message;
    std::string body;  // the response message's bytes; empty unless the call succeeded

    friend bool operator==(const CallResult&, const CallResult&) = default;
};

void PrintTo(const CallResult& result, std::ostream* out);

CallResult unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                      const std::string& request, const CallOptions& options = {});

// Whether the client ends a call itself once its deadline passes, or only sends the deadline
// ("grpc-timeout") and waits for the server's answer to it.
enum class ClientDeadline { enforced, left_to_server };

// Channels to "ADDRESS:PORT" (an IP address: no name lookup) that take answers of any size.
std::shared_ptr<grpc::Channel> plaintext_channel(const std::string& target,
                                                 ClientDeadline deadline = ClientDeadline::enforced);
// A client's certificate and key (PEM), for a server that asks for one.
struct ClientCertificate {
    std::string certificate_pem;
    std::string key_pem;
};

// Over TLS, trusting only `authority_pem`, presenting `identity` when given.
std::shared_ptr<grpc::Channel> tls_channel(const std::string& target, const std::string& authority_pem,
                                           ClientDeadline deadline = ClientDeadline::enforced,
                                           const ClientCertificate* identity = nullptr);

}  // namespace qm_test
