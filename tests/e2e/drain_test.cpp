// The graceful drain of the binary, asked for with QUILLMARSH_DRAIN_SECONDS: on SIGTERM the
// listener closes at once, readiness turns false, the calls in progress are answered and the
// process exits 0; the drain's limit cuts what remains; a second signal ends the process at
// once; without the variable the signal ends it as before; bad values end start-up.

#include "server_access.hpp"
#include "server_process.hpp"
#include "support/config_file.hpp"
#include "support/held_port.hpp"
#include "support/http_client.hpp"
#include "support/redis_server.hpp"
#include "trafficstats.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::api {
namespace {

using namespace qm_test;
using ::testing::StartsWith;

constexpr const char* drain_variable = "QUILLMARSH_DRAIN_SECONDS";
constexpr const char* metrics_variable = "QUILLMARSH_METRICS_LISTEN";

using Clock = std::chrono::steady_clock;

class DrainTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_port_free()) << "port 20051 is taken by another process"; }

    std::unique_ptr<ServerProcess> start(const std::string& drain_seconds)
    {
        auto server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-c", config.path_string()}, std::vector<std::string>{},
            Environment{{drain_variable, drain_seconds},
                        {metrics_variable, "127.0.0.1:" + std::to_string(metrics_port)}});
        EXPECT_TRUE(server->wait_until_listening()) << server->standard_error();
        EXPECT_TRUE(server->wait_until_listening(metrics_port)) << server->standard_error();
        return server;
    }

    // Redis holds every command for `duration`: the calls sent meanwhile stay in progress.
    void pause_redis(std::chrono::milliseconds duration)
    {
        ASSERT_FALSE(is_error(redis.command({"CLIENT", "PAUSE", std::to_string(duration.count()), "ALL"})));
    }

    // Waits until the server counts `count` get calls started (calls in progress on it).
    bool calls_started(int count)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (scraped_sample(metrics_port, started("get")) == std::to_string(count)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    TestRedis redis;
    ConfigFile config = ConfigFile::for_store(redis.url());
    std::uint16_t metrics_port = free_loopback_port();
};

// `count` get calls on one channel (one connection), each answering with its status code.
std::vector<std::future<grpc::StatusCode>> calls_on_one_channel(trafficstats::ClientData::Stub& stub, int count)
{
    std::vector<std::future<grpc::StatusCode>> calls;
    for (int i = 0; i < count; ++i) {
        calls.push_back(std::async(std::launch::async, [&stub] {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
            trafficstats::ClientRequest request;
            request.set_client_ip("203.0.113.7");
            trafficstats::SingleClientResponse report;
            return stub.get(&context, request, &report).error_code();
        }));
    }
    return calls;
}

bool refuses_connections_within(std::chrono::milliseconds limit)
{
    const auto give_up = Clock::now() + limit;
    while (accepts_connections(server_port)) {
        if (Clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(DrainTest, TheCallsInProgressAreAnsweredAndTheProcessExitsZero)
{
    const auto server = start("10");
    auto stub = server_stub();
    pause_redis(std::chrono::milliseconds(2000));
    auto calls = calls_on_one_channel(*stub, 5);
    ASSERT_TRUE(calls_started(5));

    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_TRUE(refuses_connections_within(std::chrono::seconds(1)));
    const auto ready = http_request(metrics_port, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_THAT(ready->body, StartsWith("not ready: draining"));

    for (auto& call : calls) {
        EXPECT_EQ(call.get(), grpc::StatusCode::OK);
    }
    EXPECT_EQ(server->wait_for_exit(), 0);
    EXPECT_EQ(server->standard_error(), "");
}

TEST_F(DrainTest, AnIdleServerExitsAtOnce)
{
    const auto server = start("30");
    auto stub = server_stub();
    grpc::ClientContext context;
    trafficstats::ClientRequest request;
    trafficstats::SingleClientResponse report;
    ASSERT_TRUE(stub->get(&context, request, &report).ok());  // an open, idle connection
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->wait_for_exit(std::chrono::seconds(5)), 0) << "the idle connection held the drain";
}

TEST_F(DrainTest, TheLimitCutsWhatRemains)
{
    const auto server = start("1");
    auto stub = server_stub();
    pause_redis(std::chrono::milliseconds(6000));
    auto calls = calls_on_one_channel(*stub, 1);
    ASSERT_TRUE(calls_started(1));

    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->wait_for_exit(), 0);
    const auto took = std::chrono::duration<double>(Clock::now() - signalled).count();
    EXPECT_LT(took, 2.5) << "a drain of 1 s took " << took << " s";
    EXPECT_EQ(calls.front().get(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(DrainTest, ASecondSignalEndsTheProcessAtOnce)
{
    const auto server = start("600");
    auto stub = server_stub();
    pause_redis(std::chrono::milliseconds(10000));
    auto calls = calls_on_one_channel(*stub, 1);
    ASSERT_TRUE(calls_started(1));

    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    ASSERT_TRUE(refuses_connections_within(std::chrono::seconds(1)));
    EXPECT_TRUE(server->running()) << "the first signal drains";
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->wait_for_exit(std::chrono::seconds(5)), 128 + SIGTERM);
}

TEST_F(DrainTest, WithoutADrainTheSignalEndsTheProcess)
{
    for (const std::string value : {"", "0"}) {
        const auto server = start(value);
        ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
        EXPECT_EQ(server->wait_for_exit(std::chrono::seconds(5)), 128 + SIGTERM) << value;
    }
}

TEST_F(DrainTest, ABadValueEndsStartUpWithOneErrorLine)
{
    for (const std::string value : {"-1", "3601", "1.5", "ten", " 5", "5s", "99999", "+5"}) {
        ServerProcess server({"-c", config.path_string()}, {}, {{drain_variable, value}});
        EXPECT_EQ(server.wait_for_exit(), 1) << value;
        const std::string error = server.standard_error();
        EXPECT_THAT(error, StartsWith("Error: QUILLMARSH_DRAIN_SECONDS=" + value + ": ")) << value;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
    ServerProcess longest({"-c", config.path_string()}, {}, {{drain_variable, "3600"}});
    EXPECT_TRUE(longest.wait_until_listening()) << longest.standard_error();
}

}  // namespace
}  // namespace quillmarsh::api
