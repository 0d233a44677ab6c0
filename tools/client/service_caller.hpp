#pragma once
// One unary call of trafficstats.ClientData per method, each with its own deadline.

#include "trafficstats.grpc.pb.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::client {

class ServiceCaller {
public:
    // `server` is HOST:PORT; the connection is plaintext HTTP/2, as the server speaks it.
    ServiceCaller(const std::string& server, std::chrono::milliseconds deadline);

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
