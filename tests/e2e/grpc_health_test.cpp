// The standard health service of the binary, asked for with QUILLMARSH_GRPC_HEALTH=1, called with
// the official gRPC client as probes call it: off by default, SERVING while Redis answers and
// NOT_SERVING while it does not, NOT_FOUND for a service the server does not serve, at most one
// PING per second however often it is probed; and bad values of the variable ending start-up.

#include "health.grpc.pb.h"
#include "server_process.hpp"
#include "support/config_file.hpp"
#include "support/redis_server.hpp"

#include <grpcpp/grpcpp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace quillmarsh::api {
namespace {

using namespace qm_test;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using ::testing::StartsWith;

constexpr const char* health_variable = "QUILLMARSH_GRPC_HEALTH";

struct CheckResult {
    grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
    HealthCheckResponse::ServingStatus status = HealthCheckResponse::UNKNOWN;
};

std::unique_ptr<Health::Stub> health_stub()
{
    return Health::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_port), grpc::InsecureChannelCredentials()));
}

CheckResult check(Health::Stub& stub, const std::string& service)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    HealthCheckRequest request;
    request.set_service(service);
    HealthCheckResponse response;
    const grpc::Status status = stub.Check(&context, request, &response);
    return CheckResult{status.error_code(), response.status()};
}

// The status a probe sees once a recent answer has had time to age (at most a few seconds).
HealthCheckResponse::ServingStatus settled_status(Health::Stub& stub, HealthCheckResponse::ServingStatus expected)
{
    HealthCheckResponse::ServingStatus seen = HealthCheckResponse::UNKNOWN;
    for (int attempt = 0; attempt < 50; ++attempt) {
        seen = check(stub, "").status;
        if (seen == expected) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return seen;
}

std::uint64_t ping_calls(TestRedis& redis)
{
    const auto info = redis.command({"INFO", "commandstats"});
    const std::string text = info.text;
    const auto at = text.find("cmdstat_ping:calls=");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + std::string("cmdstat_ping:calls=").size()));
}

class GrpcHealthTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_port_free()) << "port 20051 is taken by another process"; }

    std::unique_ptr<ServerProcess> start(const Environment& env)
    {
        auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"-c", config.path_string()},
                                                      std::vector<std::string>{}, env);
        EXPECT_TRUE(server->wait_until_listening()) << server->standard_error();
        return server;
    }

    TestRedis redis;
    ConfigFile config = ConfigFile::for_store(redis.url());
};

TEST_F(GrpcHealthTest, UnsetOrOffTheHealthServiceIsNotServed)
{
    for (const Environment& env : {Environment{}, Environment{{health_variable, "0"}}}) {
        const auto server = start(env);
        auto stub = health_stub();
        EXPECT_EQ(check(*stub, "").code, grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_TRUE(server->running());
    }
}

TEST_F(GrpcHealthTest, OnItFollowsRedisAndKnowsOnlyTheServedServices)
{
    const auto server = start({{health_variable, "1"}});
    auto stub = health_stub();
    for (const std::string service : {"", "trafficstats.ClientData"}) {
        const CheckResult up = check(*stub, service);
        EXPECT_EQ(up.code, grpc::StatusCode::OK) << service;
        EXPECT_EQ(up.status, HealthCheckResponse::SERVING) << service;
    }
    for (const std::string service : {"trafficstats.Other", "grpc.health.v1.Health", "trafficstats.clientdata"}) {
        EXPECT_EQ(check(*stub, service).code, grpc::StatusCode::NOT_FOUND) << service;
    }

    redis.stop();
    EXPECT_EQ(settled_status(*stub, HealthCheckResponse::NOT_SERVING), HealthCheckResponse::NOT_SERVING);
    EXPECT_EQ(check(*stub, "trafficstats.ClientData").status, HealthCheckResponse::NOT_SERVING);
    redis.restart();
    EXPECT_EQ(settled_status(*stub, HealthCheckResponse::SERVING), HealthCheckResponse::SERVING);

    // Watch streams: not served.
    grpc::ClientContext context;
    HealthCheckRequest request;
    auto watch = stub->Watch(&context, request);
    HealthCheckResponse ignored;
    while (watch->Read(&ignored)) {
    }
    EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(server->standard_output(), "") << "a check prints no whitelist lines";
}

// However many probes come, Redis sees about one PING per second of probing.
TEST_F(GrpcHealthTest, ProbesReuseARecentAnswer)
{
    const auto server = start({{health_variable, "1"}});
    auto stub = health_stub();
    ASSERT_EQ(check(*stub, "").status, HealthCheckResponse::SERVING);
    const std::uint64_t pings_before = ping_calls(redis);
    const auto began = std::chrono::steady_clock::now();
    constexpr int probes = 200;
    for (int i = 0; i < probes; ++i) {
        ASSERT_EQ(check(*stub, "").status, HealthCheckResponse::SERVING);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::uint64_t pings = ping_calls(redis) - pings_before;
    EXPECT_LE(static_cast<double>(pings), seconds + 2) << probes << " probes in " << seconds << " s";
}

TEST_F(GrpcHealthTest, ABadValueEndsStartUpWithOneErrorLine)
{
    for (const std::string value : {"yes", "true", "2", " 1", "1 ", "01", "on"}) {
        ServerProcess server({"-c", config.path_string()}, {}, {{health_variable, value}});
        EXPECT_EQ(server.wait_for_exit(), 1) << value;
        const std::string error = server.standard_error();
        EXPECT_THAT(error, StartsWith("Error: QUILLMARSH_GRPC_HEALTH=" + value + ": ")) << value;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
}

}  // namespace
}  // namespace quillmarsh::api
