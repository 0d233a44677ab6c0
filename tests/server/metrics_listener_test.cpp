// The metrics listener served in-process: what each path answers, the readiness check's verdict,
// requests beyond its limits, and the calls and connections of the gRPC listener in its exposition.
#include "front_support/test_router.hpp"
#include "h2_client/raw_h2_client.hpp"
#include "metrics/exposition.hpp"
#include "server/server.hpp"
#include "support/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace quillmarsh::api::server {
namespace {

using namespace qm_test;

using ::testing::HasSubstr;

// A collector of the caller's, written after the server's own families.
class OneGauge final : public metrics::Collector {
public:
    // The family is declared before its sample, as the text format expects. The fixed value
    // appears as the line "test_gauge 7", which the path table looks for.
    void collect(metrics::Exposition& out) const override
    {
        out.family("test_gauge", metrics::Type::Gauge, "A gauge of the test's.");
        out.sample("test_gauge", std::uint64_t{7});
    }
};

// What the test says is wrong now. A named coroutine: GCC 12 miscompiles capturing lambda coroutines.
boost::asio::awaitable<std::optional<std::string>> readiness_of(std::shared_ptr<std::optional<std::string>> problem)
{
    // The pointer is taken by value, so the coroutine frame owns a reference for as long as it
    // runs. An empty result means ready; a text is the reason given for not being ready.
    co_return *problem;
}

// Runs a whole server with both listeners for each test, so the counters a test reads start from
// that test's own traffic.
class MetricsListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<server::Server>(std::make_shared<TestRouter>(),
                                                   server::ServerBudgets{.client_connections = 100}, 1);
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The chosen ports are read back through port() and metrics_port().
        server_->listen("127.0.0.1:0");
        // The metrics listener is opened before run() starts on the other thread. The check
        // captures its own copy of the shared pointer, so it sees what a test later writes through
        // problem_.
        server_->serve_metrics(
            "127.0.0.1:0", server::MetricsSources{.collectors = {std::make_shared<OneGauge>()},
                                                  .readiness = [problem = problem_] { return readiness_of(problem); }});
        accept_thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override
    {
        // Stopping comes first because join() waits for run() to return. Leaving the thread
        // unjoined would end the process when the std::thread is destroyed.
        server_->stop();
        accept_thread_.join();
    }

    qm_test::HttpReply get(const std::string& target, const std::string& method = "GET")
    {
        auto reply = qm_test::http_request(server_->metrics_port(), target, method);
        // ASSERT macros cannot be used in a function that returns a value. A missing answer is
        // recorded as a failure here, and the caller goes on with an empty reply.
        EXPECT_TRUE(reply) << method << " " << target << ": no answer";
        return reply.value_or(qm_test::HttpReply{});
    }

    // What the listener writes back to raw request bytes, until it closes the connection.
    std::string raw_exchange(const std::string& request)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server_->metrics_port());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const timeval guard{.tv_sec = 20, .tv_usec = 0};  // against a hang, not a speed check
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        char chunk[4096];
        // An answer may arrive in several chunks. For a prompt return the request must make the
        // listener close, for example with "Connection: close"; otherwise the loop waits for the
        // receive timeout.
        for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
            answer.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return answer;
    }

    // Starts out as an empty optional, so the server is ready until a test sets a reason.
    std::shared_ptr<std::optional<std::string>> problem_ = std::make_shared<std::optional<std::string>>();
    std::unique_ptr<server::Server> server_;
    std::thread accept_thread_;
};

TEST_F(MetricsListenerTest, EachPathAnswersAsProbesAndScrapersExpect)
{
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body_part;
    };
    // A query string does not change which path is meant, but a trailing slash does: "/metrics/"
    // is not found. The reply to HEAD carries no body, and its empty part matches any text, so
    // that row checks the status alone.
    const std::vector<Case> cases = {
        {"GET", "/healthz", 200, "ok"},
        {"GET", "/readyz", 200, "ready"},
        {"GET", "/metrics", 200, "# TYPE grpc_server_handled_total counter\n"},
        {"GET", "/metrics?name[]=x", 200, "\ntest_gauge 7\n"},
        {"GET", "/", 404, "/metrics, /healthz and /readyz"},
        {"GET", "/metrics/", 404, "not found"},
        {"POST", "/metrics", 405, "only GET"},
        {"HEAD", "/healthz", 405, ""},
    };
    for (const auto& c : cases) {
        const auto reply = get(c.target, c.method);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_THAT(reply.body, HasSubstr(c.body_part)) << c.method << " " << c.target;
    }
    EXPECT_EQ(get("/metrics").headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    // "/" is not a served path, yet DELETE on it still gets the Allow header.
    EXPECT_EQ(get("/", "DELETE").headers["allow"], "GET");
}

TEST_F(MetricsListenerTest, ReadinessFollowsTheCheckWhileHealthStaysUp)
{
    *problem_ = "Redis at 127.0.0.1:6379 did not answer";
    // The reason was set while the server was running, and the next request already reports it:
    // the check runs again for each readiness request here.
    const auto not_ready = get("/readyz");
    EXPECT_EQ(not_ready.status, 503);
    EXPECT_EQ(not_ready.body, "not ready: Redis at 127.0.0.1:6379 did not answer\n");
    // Health does not depend on the readiness check. Probes commonly restart a process that fails
    // its health check, which would not help when another service is down.
    EXPECT_EQ(get("/healthz").status, 200);
    // This empties the optional and not the shared pointer. With problem_.reset() the test would
    // only drop its own reference, and the check would go on reading the old reason.
    problem_->reset();
    EXPECT_EQ(get("/readyz").status, 200);
}

TEST_F(MetricsListenerTest, RequestsBeyondItsLimitsEndTheConnectionUnanswered)
{
    // The rows are a header block of more than 9000 bytes, a body announced by length, a chunked
    // body, and a line that is not HTTP. Even a five-byte body on a GET of a served path is
    // refused.
    const std::vector<std::string> requests = {
        "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(9000, 'p') + "\r\n\r\n",
        "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "NOT HTTP AT ALL\r\n\r\n",
    };
    for (const auto& request : requests) {
        // An empty answer means that not even an error status is written. The request is cut to 60
        // characters in the failure message because the first one is over 9000 long.
        EXPECT_EQ(raw_exchange(request), "") << request.substr(0, 60);
    }
    EXPECT_EQ(get("/healthz").status, 200) << "the listener goes on";
}

TEST_F(MetricsListenerTest, KeptAliveConnectionsAreAnsweredRequestAfterRequest)
{
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    // HTTP/1.1 keeps a connection open by default, so only the third request ends it. All three go
    // out in one send, so bytes read past the end of one request must be kept for the next.
    const std::string answer =
        raw_exchange(request + request + "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::size_t answers = 0;
    // Counts status lines. Searching from one past the last match moves on without finding the
    // same one again.
    for (auto at = answer.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = answer.find("HTTP/1.1 200 OK", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 3u) << answer;
}

TEST_F(MetricsListenerTest, CallsAndConnectionsOfTheGrpcListenerAreInTheExposition)
{
    {
        // The inner block ends this client's lifetime before the second scrape. The open
        // connections are read while it exists, the totals afterwards.
        RawH2Client client(server_->port());
        const auto stream = client.start_call("/trafficstats.ClientData/get");
        // The escape \x01 stops at 'k' because that is not a hex digit. A letter from a to f in
        // its place would be read as part of the escape.
        client.send_data(stream, grpc_frame(bytes_of("\x0a\x01k")), true);
        EXPECT_EQ(client.await_response(stream).header("grpc-status", true), "0");
        const auto scraped = get("/metrics").body;
        // The newlines on both sides tie the match to a whole line, so neither a comment line nor
        // a value such as 10 can satisfy it.
        EXPECT_THAT(scraped, HasSubstr("\nquillmarsh_client_connections_open 1\n"));
    }
    const auto scraped = get("/metrics").body;
    // Two scrapes have connected as well by now, yet the total is 1: connections to the metrics
    // listener are not counted here.
    EXPECT_THAT(scraped, HasSubstr("\nquillmarsh_client_connections_accepted_total 1\n"));
    EXPECT_THAT(scraped, HasSubstr("\ngrpc_server_handled_total{grpc_type=\"unary\",grpc_service=\"trafficstats."
                                   "ClientData\",grpc_method=\"get\",grpc_code=\"OK\"} 1\n"));
    EXPECT_THAT(scraped, HasSubstr("\n# TYPE process_open_fds gauge\n"));
}

TEST(MetricsListenerSetUp, IsOpenedOnceBeforeRunningOnAnAddressThatParses)
{
    server::Server server(std::make_shared<TestRouter>(), server::ServerBudgets{}, 1);
    EXPECT_EQ(server.metrics_port(), 0) << "no metrics unless asked for";
    // Among these, 65536 is one above the highest port, and "localhost" shows that host names are
    // not looked up: the address must be numeric.
    for (const std::string bad : {"", "9464", "localhost:9464", "127.0.0.1:65536", "127.0.0.1:x"}) {
        EXPECT_THROW(server.serve_metrics(bad, {}), std::system_error) << bad;
    }
    // The failed attempts above do not count as opening the listener, so the first good address
    // still works. A second one is a misuse of the server, reported as logic_error and not as
    // system_error.
    server.serve_metrics("127.0.0.1:0", {});
    EXPECT_NE(server.metrics_port(), 0);
    EXPECT_THROW(server.serve_metrics("127.0.0.1:0", {}), std::logic_error);
    server::Server second(std::make_shared<TestRouter>(), server::ServerBudgets{}, 1);
    // EXPECT_THROW would check only the type, so the exception is caught here to compare its error
    // code. The first server is still in scope and holds the port.
    try {
        second.serve_metrics("127.0.0.1:" + std::to_string(server.metrics_port()), {});
        FAIL() << "a port in use was taken";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::address_in_use);
    }
}

}  // namespace
}  // namespace quillmarsh::api::server
