// The Grafana dashboard shipped in packaging/grafana: a real Prometheus scrapes the binary under a
// steady load of get calls, and every query of every panel, with the dashboard's variables filled
// in as Grafana would, returns data.

#include "server_access.hpp"
#include "server_process.hpp"
#include "support/config_file.hpp"
#include "support/http_client.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "trafficstats.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::api {
namespace {

using namespace qm_test;

// Every "expr" of the dashboard's panels, unescaped from JSON.
std::vector<std::string> panel_queries(const std::filesystem::path& dashboard)
{
    std::ifstream in(dashboard);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    const std::regex expr_field(R"re("expr":\s*"((?:[^"\\]|\\.)*)")re");
    std::vector<std::string> queries;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), expr_field); it != std::sregex_iterator(); ++it) {
        std::string query;
        const std::string escaped = (*it)[1];
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            query += escaped[i] == '\\' && i + 1 < escaped.size() ? escaped[++i] : escaped[i];
        }
        queries.push_back(query);
    }
    return queries;
}

// The dashboard's variables as Grafana fills them in: every server, and a rate window of a minute.
std::string filled_in(std::string query)
{
    const auto replace_all = [&query](const std::string& from, const std::string& to) {
        for (auto at = query.find(from); at != std::string::npos; at = query.find(from, at + to.size())) {
            query.replace(at, from.size(), to);
        }
    };
    replace_all("$__rate_interval", "1m");
    replace_all("$instance", ".*");
    return query;
}

void get_call(trafficstats::ClientData::Stub& stub, const std::string& client_ip)
{
    grpc::ClientContext context;
    trafficstats::ClientRequest request;
    request.set_client_ip(client_ip);
    trafficstats::SingleClientResponse report;
    (void)stub.get(&context, request, &report);
}

TEST(Dashboard, EveryPanelQueryReturnsDataFromARealPrometheus)
{
    if (!std::filesystem::exists("/usr/bin/prometheus")) {
        GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package): the queries cannot be run";
    }
    ASSERT_TRUE(server_port_free()) << "port 20051 is taken by another process";
    const auto queries = panel_queries(QM_DASHBOARD);
    ASSERT_GE(queries.size(), 10u) << "the dashboard's panels were not found in " << QM_DASHBOARD;

    TestRedis redis;
    const auto config = ConfigFile::for_store(redis.url());
    const std::uint16_t metrics_port = free_loopback_port();
    const std::string metrics_address = "127.0.0.1:" + std::to_string(metrics_port);
    ServerProcess server({"-c", config.path_string()}, {}, {{"QUILLMARSH_METRICS_LISTEN", metrics_address}});
    ASSERT_TRUE(server.wait_until_listening()) << server.standard_error();
    ASSERT_TRUE(server.wait_until_listening(metrics_port)) << server.standard_error();

    TempDir dir;
    const std::uint16_t prometheus_port = free_loopback_port();
    // The scrape job the dashboard and the alerts name.
    std::ofstream(dir.path() / "prometheus.yml") << "global:\n"
                                                    "  scrape_interval: 1s\n"
                                                    "scrape_configs:\n"
                                                    "  - job_name: quillmarsh-api\n"
                                                    "    static_configs:\n"
                                                    "      - targets: ['"
                                                 << metrics_address << "']\n";
    ChildProcess prometheus({"/usr/bin/prometheus", "--config.file=" + (dir.path() / "prometheus.yml").string(),
                             "--storage.tsdb.path=" + (dir.path() / "data").string(),
                             "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});
    ASSERT_TRUE(prometheus.wait_until_listening(prometheus_port, std::chrono::seconds(120))) << prometheus.err();

    // The load goes on while the queries are asked, so every rate has calls in its window.
    auto stub = server_stub();
    std::vector<std::string> without_data = queries;
    // Bounded: until the scrapes hold the load (a guard against a hang, not a speed check).
    for (int attempt = 0; attempt < 240 && !without_data.empty(); ++attempt) {
        for (int i = 0; i < 5; ++i) {
            get_call(*stub, "198.51.100." + std::to_string(i));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<std::string> still;
        for (const std::string& query : without_data) {
            const auto reply = http_request(prometheus_port, "/api/v1/query?query=" + url_encode(filled_in(query)));
            const std::string body = reply ? reply->body : "";
            if (body.find("\"status\":\"success\"") == std::string::npos
                || body.find("\"result\":[]") != std::string::npos) {
                still.push_back(query);
            }
        }
        without_data = std::move(still);
    }
    for (const std::string& query : without_data) {
        ADD_FAILURE() << "no data for the panel query: " << filled_in(query);
    }
}

}  // namespace
}  // namespace quillmarsh::api
