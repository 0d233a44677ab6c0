/*
 * Each sample lookup fetches and parses /metrics afresh, so a caller that polls it sees current
 * values; the stub's channel connects lazily, at its first call, and both talk to loopback without
 * encryption.
 */
#include "server_access.hpp"

#include "server_process.hpp"
#include "support/exposition_samples.hpp"
#include "support/http_client.hpp"

#include <grpcpp/grpcpp.h>

namespace qm_test {

std::unique_ptr<trafficstats::ClientData::Stub> server_stub()
{
    return trafficstats::ClientData::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_port), grpc::InsecureChannelCredentials()));
}

std::string scraped_sample(std::uint16_t port, const std::string& name)
{
    const auto reply = http_request(port, "/metrics");
    if (!reply) {
        return "";
    }
    const auto all = samples(reply->body);
    const auto found = all.find(name);
    return found == all.end() ? "" : found->second;
}

}  // namespace qm_test
