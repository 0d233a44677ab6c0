#pragma once
// One unary call of trafficstats.ClientData per method, each with its own deadline.

#include "trafficstats.grpc.pb.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::client {

// How the connection is made: plaintext HTTP/2 as the server speaks it, or TLS to a terminator in
// front of it (a proxy such as packaging/haproxy.cfg's TLS frontend).
struct ChannelSecurity {
    bool tls = false;
    // PEM certificates of the authorities to trust; empty trusts the system's.
    std::string trusted_pem;
    // The name the certificate must carry, and the call's :authority, instead of the dialled host.
    std::string authority;
    // The client's own certificate chain and key (PEM), for a terminator that asks for one; empty: none.
    std::string certificate_pem;
    std::string key_pem;
};

class ServiceCaller {
public:
    // `server` is HOST:PORT.
    ServiceCaller(const std::string& server, std::chrono::milliseconds deadline, const ChannelSecurity& security);

    grpc::Status get(const std::string& client_ip, trafficstats::SingleClientResponse& answer);
    grpc::Status top(std::int32_t max_results, trafficstats::MultiClientResponse& answer);
    grpc::Status over(std::int32_t over, trafficstats::MultiClientResponse& answer);
    grpc::Status blocks(std::uint32_t hours_back, const std::vector<std::int32_t>& type_filter,
                        trafficstats::BlockQueryResult& answer);

private:
    std::unique_ptr<grpc::ClientContext> context() const;

    std::unique_ptr<trafficstats::ClientData::Stub> stub_;
    std::chrono::milliseconds deadline_;
};

}  // namespace quillmarsh::client
