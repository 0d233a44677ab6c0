// The metrics listener of the binary, asked for with QUILLMARSH_METRICS_LISTEN: a known mix of
// calls counted exactly, promtool and a real Prometheus reading the exposition, readiness
// following Redis, no second socket without the variable, and bad values ending start-up; the
// memory budget an operator sets with QUILLMARSH_MEMORY_BUDGET, shown there, and its bad values.

#include "h2_client/raw_h2_client.hpp"
#include "server_access.hpp"
#include "server_process.hpp"
#include "support/config_file.hpp"
#include "support/held_port.hpp"
#include "support/http_client.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "trafficstats.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace quillmarsh::api {
namespace {

using namespace qm_test;
using qm_test::bytes_of;
using qm_test::grpc_frame;
using qm_test::RawH2Client;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* metrics_variable = "QUILLMARSH_METRICS_LISTEN";
constexpr const char* budget_variable = "QUILLMARSH_MEMORY_BUDGET";
const std::string service_prefix = "/trafficstats.ClientData/";

// Looks only in /usr/bin, the directory from which the tests start these programs by absolute
// path. A copy elsewhere on the PATH counts as absent.
bool installed(const std::string& program) { return std::filesystem::exists("/usr/bin/" + program); }

class MetricsTest : public ::testing::Test {
protected:
    // Fails early when the fixed port is taken; otherwise the calls of a test could reach a
    // different server and give misleading results.
    void SetUp() override { ASSERT_TRUE(server_port_free()) << "port 20051 is taken by another process"; }

    // The server with the metrics listener on a free loopback port, once both listeners listen.
    std::unique_ptr<ServerProcess> start_with_metrics(const qm_test::ConfigFile& config, qm_test::Environment env = {})
    {
        env.emplace(metrics_variable, metrics_address());
        auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"-c", config.path_string()},
                                                      std::vector<std::string>{}, env);
        EXPECT_TRUE(server->wait_until_listening()) << server->standard_error();
        EXPECT_TRUE(server->wait_until_listening(metrics_port)) << server->standard_error();
        return server;
    }

    std::string metrics_address() const { return "127.0.0.1:" + std::to_string(metrics_port); }

    // A missing answer is recorded as a failure and replaced by an empty reply, so the caller can
    // go on reading fields without checking an optional.
    qm_test::HttpReply get(const std::string& target)
    {
        auto reply = qm_test::http_request(metrics_port, target);
        EXPECT_TRUE(reply) << target << ": no answer";
        return reply.value_or(qm_test::HttpReply{});
    }

    void seed(const std::vector<std::string>& command) { ASSERT_FALSE(is_error(redis.command(command))); }

    // Has to be declared before config, whose initialiser asks it for the port. The password is a
    // recognisable text so that a test can search the server's output for it.
    qm_test::TestRedis redis{qm_test::TestRedisOptions{.password = "pw-never-shown", .extra_args = {}}};
    qm_test::ConfigFile config =
        qm_test::ConfigFile::for_store("redis://:pw-never-shown@127.0.0.1:" + std::to_string(redis.port()));
    std::uint16_t metrics_port = qm_test::free_loopback_port();
};

// get: three answered, one whose request does not decode, one past its deadline; blocks: one
// refused argument; top: one answered (its temporary key made and deleted); and two calls to paths
// that are not served, one under the service's prefix and one elsewhere.
void make_the_known_mix(qm_test::TestRedis& redis)
{
    auto stub = server_stub();
    trafficstats::ClientRequest get_request;
    get_request.set_client_ip("203.0.113.7");
    for (int i = 0; i < 3; ++i) {
        grpc::ClientContext context;
        trafficstats::SingleClientResponse report;
        ASSERT_TRUE(stub->get(&context, get_request, &report).ok());
    }
    {
        grpc::ClientContext context;
        trafficstats::TopRequest request;
        request.set_max_results(10);
        trafficstats::MultiClientResponse listed;
        const grpc::Status status = stub->top(&context, request, &listed);
        ASSERT_TRUE(status.ok()) << status.error_message();
        ASSERT_EQ(listed.clients_size(), 1);
    }
    {
        grpc::ClientContext context;
        trafficstats::BlockRequest request;
        request.set_hours_back(9000);
        trafficstats::BlockQueryResult result;
        EXPECT_EQ(stub->blocks(&context, request, &result).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
    {
        // Held commands keep the call waiting on the store until its deadline passes.
        ASSERT_FALSE(is_error(redis.command({"CLIENT", "PAUSE", "1500", "ALL"})));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
        trafficstats::SingleClientResponse report;
        const grpc::Status status = stub->get(&context, get_request, &report);
        EXPECT_THAT(status.error_code(),
                    ::testing::AnyOf(grpc::StatusCode::CANCELLED, grpc::StatusCode::DEADLINE_EXCEEDED));
        ASSERT_FALSE(is_error(redis.command({"PING"})));  // answered once the pause is over
    }
    RawH2Client raw(server_port);
    const auto undecodable = raw.start_call(service_prefix + "get");
    raw.send_data(undecodable,
                  grpc_frame(bytes_of("\x0a\x05"
                                      "ab")),
                  true);
    EXPECT_EQ(raw.await_response(undecodable).header("grpc-status"), "13");
    for (const std::string& path : {service_prefix + "Get", std::string("/grpc.health.v1.Health/Check")}) {
        const auto stream = raw.start_call(path, {}, true);
        EXPECT_EQ(raw.await_response(stream).header("grpc-status"), "12") << path;
    }
}

TEST_F(MetricsTest, AKnownMixOfCallsIsCountedExactly)
{
    const std::string client_ip = "203.0.113.7";
    seed({"ZADD", utc_text("%H%M", 120) + "_" + client_ip + "_ua", "3", "curl/8"});
    seed({"ZADD", utc_text("%H%M", 120) + "_hits", "150", client_ip});
    seed({"ZADD", client_ip + "_vhosts", std::to_string(std::time(nullptr) - 30), "www.example.org"});
    const auto server = start_with_metrics(config);
    make_the_known_mix(redis);

    const auto scraped = get("/metrics");
    ASSERT_EQ(scraped.status, 200);
    EXPECT_EQ(scraped.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const auto counted = samples(scraped.body);
    const std::map<std::string, std::string> expected = {
        {started("get"), "5"},
        {handled("get", "OK"), "3"},
        {handled("get", "Internal"), "1"},
        {handled("get", "Canceled"), "1"},
        {timed("get"), "5"},
        {started("top"), "1"},
        {handled("top", "OK"), "1"},
        {timed("top"), "1"},
        {started("blocks"), "1"},
        {handled("blocks", "InvalidArgument"), "1"},
        {started("over"), "0"},
        {handled("over", "OK"), "0"},
        {started("unknown"), "1"},
        {handled("unknown", "Unimplemented"), "1"},
        {started("unknown", "unknown"), "1"},
        {handled("unknown", "Unimplemented", "unknown"), "1"},
        // Messages: the undecodable get's message is not counted as received, the one past its
        // deadline is; only answers with a message count as sent.
        {received("get"), "4"},
        {sent("get"), "3"},
        {received("top"), "1"},
        {sent("top"), "1"},
        {received("blocks"), "1"},
        {sent("blocks"), "0"},
        {received("over"), "0"},
        {sent("over"), "0"},
        {received("unknown"), "0"},
        {sent("unknown", "unknown"), "0"},
        {"quillmarsh_client_connections_accepted_total", "2"},  // the gRPC channel and the raw client
        {"quillmarsh_redis_temp_keys_created_total", "1"},
        {"quillmarsh_redis_temp_keys_deleted_total", "1"},
        {"quillmarsh_redis_connection_failures_total{kind=\"connect\"}", "0"},
        {"quillmarsh_redis_connection_failures_total{kind=\"lost\"}", "0"},
        {"quillmarsh_redis_connections_limit", "256"},
        {"quillmarsh_redis_calls_waiting", "0"},
        {"quillmarsh_http2_streams_refused_total", "0"},
        {"quillmarsh_client_disconnects_total{reason=\"write_stall\"}", "0"},
    };
    for (const auto& [sample, value] : expected) {
        ASSERT_TRUE(counted.contains(sample)) << sample << "\n" << scraped.body;
        EXPECT_EQ(counted.at(sample), value) << sample;
    }
    for (const std::string family :
         {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds", "process_max_fds",
          "process_start_time_seconds", "quillmarsh_held_limit_bytes", "quillmarsh_redis_connections_in_use"}) {
        EXPECT_TRUE(counted.contains(family)) << family;
    }
    EXPECT_EQ(server->standard_output(), "");
    EXPECT_EQ(server->standard_error(), "");

    if (!installed("promtool")) {
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package): the format check is skipped";
    }
    qm_test::TempDir dir;
    std::ofstream(dir.path() / "scrape.txt") << scraped.body;
    const auto checked = qm_test::run_child(
        {"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < '" + (dir.path() / "scrape.txt").string() + "'"});
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "") << "promtool found something to lint";
}

// Prometheus itself scrapes the listener every second and answers a query on the calls.
TEST_F(MetricsTest, ARealPrometheusScrapesTheListenerAndAnswersAQuery)
{
    if (!installed("prometheus")) {
        GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package): a real scrape cannot be shown";
    }
    const auto server = start_with_metrics(config);
    auto stub = server_stub();
    // Both calls are finished before Prometheus starts, so even its first scrape can find the
    // final count of 2. Nothing is seeded: "get" has to answer OK for a client without data.
    for (int i = 0; i < 2; ++i) {
        grpc::ClientContext context;
        trafficstats::ClientRequest request;
        request.set_client_ip("198.51.100.9");
        trafficstats::SingleClientResponse report;
        ASSERT_TRUE(stub->get(&context, request, &report).ok());
    }

    qm_test::TempDir dir;
    const std::uint16_t prometheus_port = qm_test::free_loopback_port();
    std::ofstream(dir.path() / "prometheus.yml") << "global:\n"
                                                    "  scrape_interval: 1s\n"
                                                    "scrape_configs:\n"
                                                    "  - job_name: quillmarsh\n"
                                                    "    static_configs:\n"
                                                    "      - targets: ['"
                                                 << metrics_address() << "']\n";
    // Declared after dir, so it is destroyed before the directory that holds its data.
    qm_test::ChildProcess prometheus({"/usr/bin/prometheus",
                                      "--config.file=" + (dir.path() / "prometheus.yml").string(),
                                      "--storage.tsdb.path=" + (dir.path() / "data").string(),
                                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});
    ASSERT_TRUE(prometheus.wait_until_listening(prometheus_port, std::chrono::seconds(120))) << prometheus.err();

    const std::string query = "/api/v1/query?query="
                              + qm_test::url_encode("grpc_server_handled_total{job=\"quillmarsh\",grpc_method=\"get\","
                                                    "grpc_code=\"OK\"}");
    std::string answer;
    // Bounded: until the first scrapes are in (a guard against a hang, not a speed check).
    for (int attempt = 0; attempt < 240 && answer.find(",\"2\"]") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto reply = qm_test::http_request(prometheus_port, query);
        answer = reply ? reply->body : "";
    }
    EXPECT_THAT(answer, HasSubstr("\"status\":\"success\""));
    EXPECT_THAT(answer, HasSubstr("\"grpc_service\":\"trafficstats.ClientData\""));
    EXPECT_THAT(answer, HasSubstr(",\"2\"]")) << "the two calls, as scraped";
}

TEST_F(MetricsTest, ReadinessFollowsRedisWhileHealthStaysUp)
{
    const auto server = start_with_metrics(config);
    EXPECT_EQ(get("/readyz").status, 200);
    EXPECT_EQ(get("/healthz").status, 200);

    // The server keeps running while its store goes away, so the next probe has to notice the
    // change by itself.
    redis.stop();
    const auto down = get("/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_THAT(down.body,
                StartsWith("not ready: cannot connect to Redis at 127.0.0.1:" + std::to_string(redis.port())));
    // The configured URL contains the password, and the message is about that very connection; it
    // may name host and port but not the password.
    EXPECT_THAT(down.body, Not(HasSubstr("pw-never-shown")));
    EXPECT_EQ(get("/healthz").status, 200);
    // One "/readyz" request was made while Redis was down, hence one failure; "/healthz" must not
    // add another. The line breaks around the sample match the whole line, so a value such as 10
    // does not pass.
    EXPECT_THAT(get("/metrics").body, HasSubstr("\nquillmarsh_redis_connection_failures_total{kind=\"connect\"} 1\n"));

    // Recovery has to work without restarting the server, and the configuration still names the
    // old port, so Redis must come back on the same one.
    redis.restart();
    EXPECT_EQ(get("/readyz").status, 200);
    EXPECT_EQ(get("/healthz").status, 200);
    EXPECT_TRUE(server->running());
    EXPECT_EQ(server->standard_output(), "") << "a probe prints no whitelist lines";
}

TEST_F(MetricsTest, AConfigurationThatDoesNotLoadIsNotReady)
{
    const auto no_api = qm_test::ConfigFile::with_text("[http_access_controller]\n"
                                                       "upstream_url = \"http://127.0.0.1:9/\"\n"
                                                       "[quillmarsh]\n"
                                                       "enabled_targets = []\n"
                                                       "input_file = \"/dev/null\"\n");
    // The server has to start and open both ports even with this configuration; the problem shows
    // only in the readiness answer, while health stays at 200.
    const auto server = start_with_metrics(no_api);
    EXPECT_EQ(get("/readyz").body, "not ready: configuration: Unable to build API Config\n");
    EXPECT_EQ(get("/healthz").status, 200);
}

TEST_F(MetricsTest, WithoutTheVariableThereIsNoSecondSocket)
{
    // An empty value has to act like a missing variable. Each server is destroyed at the end of
    // its round, which frees the fixed port for the next.
    for (const auto& env : {qm_test::Environment{}, qm_test::Environment{{metrics_variable, ""}}}) {
        ServerProcess server({"-c", config.path_string()}, {}, env);
        ASSERT_TRUE(server.wait_until_listening()) << server.standard_error();
        EXPECT_THAT(qm_test::listening_ports(server.pid()), ElementsAre(server_port));
        EXPECT_FALSE(qm_test::http_request(metrics_port, "/healthz", "GET", std::chrono::seconds(5)));
    }
    // The counter-check: with the variable set, the same port listing does show a second socket,
    // so its absence above means something.
    const auto server = start_with_metrics(config);
    EXPECT_THAT(qm_test::listening_ports(server->pid()), ::testing::UnorderedElementsAre(server_port, metrics_port));
}

TEST_F(MetricsTest, ABadValueEndsStartUpWithOneErrorLine)
{
    // Occupies the port so that the last value in the list, which is well-formed, fails because
    // the address is in use.
    const HeldPort held(metrics_port);

    // In order: no host, a name instead of an address, a port above 65535, an empty port, a
    // leading space, and the occupied address.
    const std::vector<std::string> bad_values = {"9464",       "localhost:9464",  "127.0.0.1:99999",
                                                 "127.0.0.1:", " 127.0.0.1:9464", metrics_address()};
    for (const std::string& value : bad_values) {
        ServerProcess server({"-c", config.path_string()}, {}, {{metrics_variable, value}});
        EXPECT_EQ(server.wait_for_exit(), 1) << value;
        const std::string error = server.standard_error();
        EXPECT_THAT(error, StartsWith("Error: QUILLMARSH_METRICS_LISTEN=" + value + ": ")) << value;
        // Exactly one line break means one error line, with no second message after it.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_EQ(server.standard_output(), "") << value;
    }
}

TEST_F(MetricsTest, TheMemoryBudgetIsTheOperatorsWhenSet)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"64MiB", "67108864"}, {"1GiB", "1073741824"}, {"40000000", "40000000"}, {"65536KiB", "67108864"}};
    for (const auto& [value, bytes] : cases) {
        const auto server = start_with_metrics(config, {{budget_variable, value}});
        const auto counted = samples(get("/metrics").body);
        EXPECT_EQ(counted.at("quillmarsh_memory_budget_bytes"), bytes) << value;
        EXPECT_EQ(counted.at("quillmarsh_held_limit_bytes"), bytes) << value;
    }
    const auto server = start_with_metrics(config, {{budget_variable, ""}});
    EXPECT_EQ(samples(get("/metrics").body).at("quillmarsh_memory_budget_bytes"), "268435456")
        << "empty: as unset, 256 MiB on a host without a smaller cgroup limit";
}

TEST_F(MetricsTest, ABadMemoryBudgetEndsStartUpWithOneErrorLine)
{
    const std::vector<std::string> bad_values = {"64MB",
                                                 "64 MiB",
                                                 "-64MiB",
                                                 "+64MiB",
                                                 "MiB",
                                                 "0x4000000",
                                                 "64mib",
                                                 "1e9",
                                                 "16MiB",
                                                 "0",
                                                 "64MiBs",
                                                 "99999999999999999999",
                                                 "18446744073709551615GiB"};
    for (const std::string& value : bad_values) {
        ServerProcess server({"-c", config.path_string()}, {}, {{budget_variable, value}});
        EXPECT_EQ(server.wait_for_exit(), 1) << value;
        const std::string error = server.standard_error();
        EXPECT_THAT(error, StartsWith("Error: QUILLMARSH_MEMORY_BUDGET=" + value + ": ")) << value;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_EQ(server.standard_output(), "") << value;
    }
}

}  // namespace
}  // namespace quillmarsh::api
