// What the program holds of Redis, seen from Redis and from its metrics: a call reset by its client
// or dropped with its connection while the store holds it gives its Redis connections back at
// once, and a small descriptor limit gives the Redis budget its half.

#include "server_access.hpp"
#include "server_process.hpp"
#include "support/config_file.hpp"
#include "support/redis_server.hpp"

#include <grpcpp/grpcpp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

namespace quillmarsh::api {
namespace {

using namespace qm_test;
using ::testing::IsEmpty;

const std::string in_use = "quillmarsh_redis_connections_in_use";

// Polls `condition` for a while: a guard against waiting forever, not a measure of speed.
bool eventually(const std::function<bool()>& condition)
{
    for (int tries = 0; tries < 400; ++tries) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
}

class StoreRelease : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_port_free()) << "port 20051 is taken by another process"; }

    // The server with its metrics listener, once both listen; `launcher` runs it (e.g. prlimit).
    std::unique_ptr<ServerProcess> start(const std::vector<std::string>& launcher = {})
    {
        auto server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-c", config.path_string()}, launcher,
            Environment{{"QUILLMARSH_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metrics_port)}});
        EXPECT_TRUE(server->wait_until_listening()) << server->standard_error();
        EXPECT_TRUE(server->wait_until_listening(metrics_port)) << server->standard_error();
        return server;
    }

    // Every command on the store is held for a while; true once a call of the server waits on it
    // with a Redis connection of the budget.
    bool a_call_waits_on_the_held_store()
    {
        return eventually([this] { return scraped_sample(metrics_port, in_use) == "1"; });
    }

    TestRedis redis;
    ConfigFile config = ConfigFile::for_store(redis.url());
    std::uint16_t metrics_port = free_loopback_port();
};

TEST_F(StoreRelease, AClientResetGivesTheCallsRedisConnectionBack)
{
    const auto server = start();
    auto stub = server_stub();
    ASSERT_FALSE(is_error(redis.command({"CLIENT", "PAUSE", "1500", "ALL"})));

    grpc::ClientContext context;
    grpc::Status status;
    std::thread call([&stub, &context, &status] {
        trafficstats::ClientRequest request;
        request.set_client_ip("203.0.113.7");
        trafficstats::SingleClientResponse report;
        status = stub->get(&context, request, &report);
    });
    const bool waiting = a_call_waits_on_the_held_store();
    context.TryCancel();  // RST_STREAM
    call.join();
    ASSERT_TRUE(waiting) << "the call never reached the store";
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);

    // Answered once the pause is over: had the call kept its connection, its next command would
    // have gone out over it by then.
    EXPECT_THAT(redis.other_clients(), IsEmpty());
    EXPECT_EQ(scraped_sample(metrics_port, in_use), "0");
}

TEST_F(StoreRelease, ADroppedConnectionGivesTheCallsRedisConnectionBack)
{
    const auto server = start();
    ASSERT_FALSE(is_error(redis.command({"CLIENT", "PAUSE", "1500", "ALL"})));

    ChildProcess caller({client_binary(), "--server", "127.0.0.1", "get", "203.0.113.7"});
    const bool waiting = a_call_waits_on_the_held_store();
    ::kill(caller.pid(), SIGKILL);  // its connection goes with it, without a word
    caller.wait_for_exit();
    ASSERT_TRUE(waiting) << "the call never reached the store: " << caller.err();

    EXPECT_THAT(redis.other_clients(), IsEmpty());
    EXPECT_EQ(scraped_sample(metrics_port, in_use), "0");
    EXPECT_TRUE(server->running());
}

TEST_F(StoreRelease, ASmallDescriptorLimitGivesTheRedisBudgetItsHalf)
{
    // 32 descriptors are kept for the process; the rest is shared half and half, and Redis gets
    // at least the two connections a ranking holds at once.
    struct Case {
        int descriptors;
        std::string redis_connections;
    };
    for (const Case& c : {Case{96, "32"}, Case{64, "16"}, Case{34, "2"}}) {
        ASSERT_TRUE(server_port_free());
        const auto server = start(
            {"/usr/bin/prlimit", "--nofile=" + std::to_string(c.descriptors) + ":" + std::to_string(c.descriptors)});
        EXPECT_EQ(scraped_sample(metrics_port, "quillmarsh_redis_connections_limit"), c.redis_connections)
            << c.descriptors << " descriptors: " << server->standard_error();
    }
}

}  // namespace
}  // namespace quillmarsh::api
