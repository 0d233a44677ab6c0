// The program as a whole: the binary serving real gRPC calls against a private redis-server, its
// start-up failures, and its command line taking effect at the first call.

#include "server_access.hpp"
#include "server_process.hpp"
#include "support/config_file.hpp"
#include "support/held_port.hpp"
#include "support/redis_server.hpp"
#include "trafficstats.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace quillmarsh::api {
namespace {

using namespace qm_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The deadline is a fixed point in time, so the clock starts running here and not when the call is
// made; set it right before the call.
void set_deadline(grpc::ClientContext& context, std::chrono::milliseconds after)
{
    context.set_deadline(std::chrono::system_clock::now() + after);
}

class ServerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test talks to a server that
    // something else left on the fixed port.
    void SetUp() override { ASSERT_TRUE(server_port_free()) << "port 20051 is taken by another process"; }

    // Must stay declared before config, whose initializer asks it for the URL: members are
    // initialized in declaration order.
    qm_test::TestRedis redis;
    qm_test::ConfigFile config = qm_test::ConfigFile::for_store(redis.url());

    void seed(const std::vector<std::string>& command) { ASSERT_FALSE(is_error(redis.command(command))); }
};

TEST_F(ServerTest, AnswersEachKindOfCallFromTheStore)
{
    // Seeded two and three minutes back, so a minute turning over during the test changes nothing.
    const std::string client_ip = "203.0.113.7";
    // The same agent in two different minutes, 3 and 4, so the answers below have to add them up
    // to 7.
    seed({"ZADD", utc_text("%H%M", 120) + "_" + client_ip + "_ua", "3", "curl/8"});
    seed({"ZADD", utc_text("%H%M", 180) + "_" + client_ip + "_ua", "4", "curl/8"});
    // The only client with hits, so over(1) and top(10) must each list exactly this one.
    seed({"ZADD", utc_text("%H%M", 120) + "_hits", "150", client_ip});
    // The score is a Unix time, here 30 seconds ago.
    seed({"ZADD", client_ip + "_vhosts", std::to_string(std::time(nullptr) - 30), "www.example.org"});
    // One hour back, which lies within the three hours the blocks call asks for.
    seed({"ZADD", utc_text("%F_%H", 3600) + "_418", "5", "198.51.100.1"});

    // --bind does not move the listener.
    ServerProcess server({"-c", config.path_string(), "--bind", "127.0.0.1:9999"});
    ASSERT_TRUE(server.wait_until_listening()) << server.standard_error();
    auto stub = server_stub();

    grpc::ClientContext get_context;
    trafficstats::ClientRequest get_request;
    get_request.set_client_ip(client_ip);
    trafficstats::SingleClientResponse report;
    const grpc::Status got = stub->get(&get_context, get_request, &report);
    ASSERT_TRUE(got.ok()) << got.error_message();
    EXPECT_EQ(report.ip(), client_ip);
    EXPECT_EQ(report.user_agents().at("curl/8"), 7u);
    EXPECT_EQ(report.classes_size(), 5);
    ASSERT_EQ(report.vhosts_size(), 1);
    EXPECT_EQ(report.vhosts(0), "www.example.org");

    // Both rankings must give the same client with its agents summed, so they share the checks. A
    // ClientContext serves a single call, hence a new one in each pass.
    for (bool over : {false, true}) {
        grpc::ClientContext context;
        trafficstats::MultiClientResponse listed;
        grpc::Status status;
        if (over) {
            trafficstats::OverRequest request;
            request.set_over(1);
            status = stub->over(&context, request, &listed);
        } else {
            trafficstats::TopRequest request;
            request.set_max_results(10);
            status = stub->top(&context, request, &listed);
        }
        ASSERT_TRUE(status.ok()) << status.error_message();
        ASSERT_EQ(listed.clients_size(), 1) << (over ? "over" : "top");
        EXPECT_EQ(listed.clients(0).ip(), client_ip);
        EXPECT_EQ(listed.clients(0).user_agents().at("curl/8"), 7u);
    }

    grpc::ClientContext blocks_context;
    trafficstats::BlockRequest blocks_request;
    blocks_request.add_type_filter(1);
    blocks_request.set_hours_back(3);
    trafficstats::BlockQueryResult blocks;
    const grpc::Status listed_blocks = stub->blocks(&blocks_context, blocks_request, &blocks);
    ASSERT_TRUE(listed_blocks.ok()) << listed_blocks.error_message();
    ASSERT_EQ(blocks.results_size(), 2);
    EXPECT_EQ(blocks.results(0).block_type(), 1);
    // Summing leaves open which of the two results holds the address: 5 in one and nothing in the
    // other gives 5. The count() test comes first because at() must not be asked for a missing
    // key.
    std::uint64_t members = 0;
    for (const auto& result : blocks.results()) {
        members += result.members().count("198.51.100.1") ? result.members().at("198.51.100.1") : 0;
    }
    EXPECT_EQ(members, 5u);

    EXPECT_TRUE(server.running());
    // Calls that succeed must leave both output streams empty.
    EXPECT_EQ(server.standard_output(), "");
    EXPECT_EQ(server.standard_error(), "");
}

TEST_F(ServerTest, FailedQueriesAnswerInternalWhileTheServerKeepsServing)
{
    // This file names no Redis store. The server must still start and listen with it; the trouble
    // shows only in the answers to calls.
    const auto no_api = qm_test::ConfigFile::with_text("[http_access_controller]\n"
                                                       "upstream_url = \"http://127.0.0.1:9/\"\n"
                                                       "[quillmarsh]\n"
                                                       "enabled_targets = []\n"
                                                       "input_file = \"/dev/null\"\n");
    ServerProcess server({"-c", no_api.path_string()});
    ASSERT_TRUE(server.wait_until_listening()) << server.standard_error();
    auto stub = server_stub();
    // The second attempt shows that the first failure neither ended the server nor changed its
    // answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        grpc::ClientContext context;
        trafficstats::ClientRequest request;
        trafficstats::SingleClientResponse report;
        const grpc::Status status = stub->get(&context, request, &report);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
        EXPECT_EQ(status.error_message(), "Unable to build API Config");
    }
    grpc::ClientContext context;
    trafficstats::BlockRequest request;
    // 366 days of 24 hours make 8784, so 9000 is out of range. The answer is INVALID_ARGUMENT even
    // with this config, so the range error takes precedence over the config error seen above.
    request.set_hours_back(9000);
    trafficstats::BlockQueryResult result;
    const grpc::Status refused = stub->blocks(&context, request, &result);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error_message(), "hours_back must be at most 8784 (366 days), got 9000");
    EXPECT_TRUE(server.running());
}

TEST_F(ServerTest, ADeadlineCancelsTheCallAndClosesItsStoreConnection)
{
    ServerProcess server({"-c", config.path_string()});
    ASSERT_TRUE(server.wait_until_listening()) << server.standard_error();
    auto stub = server_stub();

    // Held commands keep the call waiting on the store until its deadline passes.
    ASSERT_FALSE(is_error(redis.command({"CLIENT", "PAUSE", "1500", "ALL"})));
    grpc::ClientContext context;
    set_deadline(context, std::chrono::milliseconds(300));
    trafficstats::ClientRequest request;
    request.set_client_ip("203.0.113.7");
    trafficstats::SingleClientResponse report;
    const grpc::Status status = stub->get(&context, request, &report);
    // The server's own timer ("Timeout expired") and the client's may fire first.
    EXPECT_THAT(status.error_code(),
                ::testing::AnyOf(grpc::StatusCode::CANCELLED, grpc::StatusCode::DEADLINE_EXCEEDED));

    // Answered once the pause is over: the call's connection is gone by then.
    EXPECT_THAT(redis.other_clients(), ::testing::IsEmpty());

    grpc::ClientContext again;
    EXPECT_TRUE(stub->get(&again, request, &report).ok());
}

TEST_F(ServerTest, APortAlreadyInUseEndsTheProgramWithAnError)
{
    // Taken only after SetUp has found the port free, and in scope until the test ends, so the
    // server meets it when it tries to listen.
    const HeldPort held(server_port, /*every_address=*/true);

    ServerProcess server({"-c", config.path_string()});
    EXPECT_EQ(server.wait_for_exit(), 1);
    const std::string error = server.standard_error();
    EXPECT_THAT(error, StartsWith("Error: "));
    // Exactly one newline: the failure is reported as a single line.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
}

TEST_F(ServerTest, TheCommandLineIsParsedAtTheFirstCall)
{
    // An option with the exit status and standard output expected once the first call has come in.
    struct Case {
        std::string option;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"--version", 0, "quillmarsh 0.9.0\n"},
        {"--no-such-option", 2, ""},
    };
    for (const auto& c : cases) {
        // Even an unknown option does not stop the start: the server has to listen and keep
        // running until the call below arrives.
        ServerProcess server({"-c", config.path_string(), c.option});
        ASSERT_TRUE(server.wait_until_listening()) << c.option << ": " << server.standard_error();
        EXPECT_TRUE(server.running()) << c.option;

        grpc::ClientContext context;
        // Keeps the test from hanging if the server neither answers nor exits.
        set_deadline(context, std::chrono::seconds(10));
        trafficstats::ClientRequest request;
        trafficstats::SingleClientResponse report;
        // The program ends instead of answering, so the call fails for --version too, although its
        // exit status is 0.
        EXPECT_FALSE(server_stub()->get(&context, request, &report).ok()) << c.option;
        // Waiting for the exit first makes sure the output read next is complete.
        EXPECT_EQ(server.wait_for_exit(), c.status) << c.option;
        EXPECT_EQ(server.standard_output(), c.out) << c.option;
        // Only the rejected option has an error text to check, and it must name the option.
        if (c.status != 0) {
            EXPECT_THAT(server.standard_error(), HasSubstr("no-such-option"));
        }
    }
}

}  // namespace
}  // namespace quillmarsh::api
