// Two servers behind HAProxy with the packaged configuration, tried with the official gRPC
// client: calls spread over both servers, plaintext and TLS, every status and message as the
// servers give it, a server on a Redis replica answering as one on the primary, a server taken
// away in the middle of a stream of calls, a server whose Redis goes down taken out by the
// readiness check, a server drained by SIGTERM costing no call, and the TLS frontend serving
// only clients with a certificate of the operators' authority.

#include "grpc_client/grpc_call.hpp"
#include "network_namespace.hpp"
#include "proxied_servers.hpp"
#include "support/redis_monitor.hpp"
#include "support/utc_text.hpp"
#include "trafficstats.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpc/grpc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace quillmarsh::api {
namespace {

using namespace qm_test;

using grpc::StatusCode;

std::string minute_key(std::int64_t seconds_back, const std::string& rest)
{
    return utc_text("%H%M", seconds_back) + "_" + rest;
}

const std::string known_client = "203.0.113.7";
const std::string large_client = "203.0.113.99";
const std::string broken_client = "203.0.113.66";  // its URL tally is no sorted set: its `get` fails

// Seeded two and three minutes back, so a minute turning over during the test changes no answer.
void seed_traffic(qm_test::TestRedis& redis)
{
    const auto seed = [&redis](const std::vector<std::string>& command) {
        const auto reply = redis.command(command);
        if (is_error(reply)) {
            throw std::runtime_error(command.front() + " failed: " + reply.text);
        }
    };
    seed({"ZADD", minute_key(120, known_client + "_ua"), "3", "curl/8"});
    seed({"ZADD", minute_key(180, known_client + "_ua"), "4", "curl/8", "2", "Mozilla/5.0"});
    seed({"ZADD", minute_key(120, known_client + "_urls"), "5", "/index.html", "2", "/login"});
    seed({"HSET", minute_key(120, known_client + "_classes"), "dynamic", "3", "static", "4"});
    seed({"ZADD", known_client + "_vhosts", std::to_string(std::time(nullptr) - 30), "www.example.org"});
    seed({"ZADD", minute_key(120, "hits"), "150", known_client, "120", "203.0.113.8"});
    seed({"ZADD", utc_text("%F_%H", 3600) + "_418", "5", "198.51.100.1"});
    seed({"ZADD", utc_text("%F_%H", 3600) + "_429", "7", "198.51.100.2", "1", "198.51.100.3"});
    seed({"SET", minute_key(120, broken_client + "_urls"), "not a sorted set"});

    // About 2.5 MB of URLs: an answer that spans many frames and flow-control windows.
    std::vector<std::string> many_urls = {"ZADD", minute_key(150, large_client + "_urls")};
    for (int i = 0; i < 25000; ++i) {
        many_urls.push_back(std::to_string(i % 97 + 1));
        many_urls.push_back("/catalogue/" + std::to_string(i) + "/" + std::string(80, static_cast<char>('a' + i % 26)));
    }
    seed(many_urls);
}

enum class Answer { none, single_client, multi_client, blocks };

std::unique_ptr<google::protobuf::Message> empty_message(Answer kind)
{
    switch (kind) {
        case Answer::single_client: return std::make_unique<trafficstats::SingleClientResponse>();
        case Answer::multi_client: return std::make_unique<trafficstats::MultiClientResponse>();
        case Answer::blocks: return std::make_unique<trafficstats::BlockQueryResult>();
        case Answer::none: break;
    }
    return nullptr;
}

// The response bytes with every map in key order, so that two answers with the same content
// compare equal whatever order each server's maps came out in.
std::string canonical(Answer kind, const std::string& body)
{
    const auto message = empty_message(kind);
    if (message == nullptr) {
        return body;
    }
    if (!message->ParseFromString(body)) {
        return "unparsable: " + body;
    }
    std::string out;
    {
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        message->SerializeToCodedStream(&coded);
    }
    return out;
}

struct CallCase {
    std::string name;
    std::string path;
    std::string request;
    CallOptions options;
    StatusCode code;
    std::string message;
    Answer answer = Answer::none;
    // What a client gets through the proxy, where that is not what the server answered.
    std::optional<CallResult> through_proxy = std::nullopt;
};

template <typename Message>
std::string encoded(const std::function<void(Message&)>& fill)
{
    Message message;
    fill(message);
    return message.SerializeAsString();
}

std::string get_request(const std::string& client_ip)
{
    return encoded<trafficstats::ClientRequest>([&](auto& m) { m.set_client_ip(client_ip); });
}

// Every kind of answer: messages large and small, and each way a call fails, from the server's
// codec to a failed operation.
std::vector<CallCase> call_cases()
{
    const std::string service = "/trafficstats.ClientData/";
    return {
        {"get", service + "get", get_request(known_client), {}, StatusCode::OK, "", Answer::single_client},
        {"large get", service + "get", get_request(large_client), {}, StatusCode::OK, "", Answer::single_client},
        {"top",
         service + "top",
         encoded<trafficstats::TopRequest>([](auto& m) { m.set_max_results(10); }),
         {},
         StatusCode::OK,
         "",
         Answer::multi_client},
        {"over",
         service + "over",
         encoded<trafficstats::OverRequest>([](auto& m) { m.set_over(1); }),
         {},
         StatusCode::OK,
         "",
         Answer::multi_client},
        {"blocks",
         service + "blocks",
         encoded<trafficstats::BlockRequest>([](auto& m) {
             m.add_type_filter(1);
             m.add_type_filter(0);
             m.set_hours_back(3);
         }),
         {},
         StatusCode::OK,
         "",
         Answer::blocks},
        {"failed operation",
         service + "get",
         get_request(broken_client),
         {},
         StatusCode::INTERNAL,
         "WRONGTYPE Operation against a key holding the wrong kind of value"},
        {"operation's own refusal",
         service + "blocks",
         encoded<trafficstats::BlockRequest>([](auto& m) { m.set_hours_back(9000); }),
         {},
         StatusCode::INVALID_ARGUMENT,
         "hours_back must be at most 8784 (366 days), got 9000"},
        {"unserved method", service + "Get", get_request(known_client), {}, StatusCode::UNIMPLEMENTED, ""},
        {"unserved service", "/grpc.health.v1.Health/Check", "", {}, StatusCode::UNIMPLEMENTED, ""},
        {"client_ip not UTF-8",
         service + "get",
         std::string("\x0a\x02\xff\xfe", 4),
         {},
         StatusCode::INTERNAL,
         "failed to decode Protobuf message: ClientRequest.client_ip: invalid string value: data is not UTF-8 "
         "encoded"},
        {"hours_back of the wrong wire type",
         service + "blocks",
         std::string("\x8a\x01\x00", 3),
         {},
         StatusCode::INTERNAL,
         "failed to decode Protobuf message: BlockRequest.hours_back: invalid wire type: LengthDelimited (expected "
         "Varint)"},
        {"compressed request",
         service + "get",
         get_request(known_client),
         {.metadata = {}, .gzip = true},
         StatusCode::UNIMPLEMENTED,
         "Content is compressed with `gzip` which isn't supported"},
        // The server answers on the frame's declared length, while the client is still sending,
        // and then ends the stream with RST_STREAM(NO_ERROR), as HTTP/2 provides. HAProxy 2.6
        // passes the answer on followed by RST_STREAM(CANCEL), and the gRPC client reports the
        // reset instead of the answer.
        {"request over 4 MiB",
         service + "get",
         get_request(std::string(4194305 - 5, 'x')),
         {},
         StatusCode::OUT_OF_RANGE,
         "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes",
         Answer::none,
         CallResult{StatusCode::CANCELLED, "Received RST_STREAM with error code 8", ""}},
    };
}

CallResult call(const std::shared_ptr<grpc::Channel>& channel, const CallCase& c)
{
    auto result = unary_call(channel, c.path, c.request, c.options);
    result.body = canonical(c.answer, result.body);
    return result;
}

// The host part of a Redis client address ("10.201.1.2:41234").
std::string host_of(const std::string& client) { return client.substr(0, client.rfind(':')); }

bool mentions(const qm_test::MonitoredCommand& command, const std::string& text)
{
    return std::any_of(command.args.begin(), command.args.end(),
                       [&](const std::string& arg) { return arg.find(text) != std::string::npos; });
}

class ProxiedServersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const std::optional<std::string> isolation_failure = enter_private_network();
        if (isolation_failure) {
            GTEST_SKIP() << *isolation_failure;
        }
        // gRPC stays initialised to the end of the process: the shutdown that would follow the
        // last channel can wait for a poller's timer, up to ten seconds.
        static const bool grpc_running = (grpc_init(), true);
        (void)grpc_running;
        servers.emplace();
        seed_traffic(servers->primary());
        servers->wait_for_replica();
    }

    std::optional<ProxiedServers> servers;
};

TEST_F(ProxiedServersTest, CallsReachBothServersOverPlaintextAndTls)
{
    qm_test::Monitor primary_monitor(servers->primary());
    qm_test::Monitor replica_monitor(servers->replica());
    const std::map<std::string, std::shared_ptr<grpc::Channel>> frontends = {
        {"plaintext", servers->plaintext_proxy_channel()}, {"tls", servers->tls_proxy_channel()}};
    for (const auto& [frontend, channel] : frontends) {
        SCOPED_TRACE(frontend);
        std::vector<std::string> clients;
        for (int i = 1; i <= 6; ++i) {
            clients.push_back("192.0.2." + std::to_string(i) + "-" + frontend);
            const auto result = unary_call(channel, "/trafficstats.ClientData/get", get_request(clients.back()));
            ASSERT_EQ(result.code, StatusCode::OK) << result.message;
        }
        // Which server ran each call, from the Redis commands that name its client.
        const auto on_primary = primary_monitor.take();
        const auto on_replica = replica_monitor.take();
        std::set<std::string> servers_used;
        for (const auto& client : clients) {
            std::set<std::string> readers;
            for (const auto* seen : {&on_primary, &on_replica}) {
                for (const auto& command : *seen) {
                    if (mentions(command, "_" + client + "_")) {
                        readers.insert(host_of(command.client));
                    }
                }
            }
            EXPECT_EQ(readers.size(), 1u) << client;
            servers_used.insert(readers.begin(), readers.end());
        }
        EXPECT_EQ(servers_used, (std::set<std::string>{servers->server_address(ProxiedServers::on_primary),
                                                       servers->server_address(ProxiedServers::on_replica)}));
    }
    // Each call is logged on HAProxy's standard output, with the frontend it came through (a TLS
    // frontend's name followed by "~").
    const std::string log = servers->proxy().standard_output();
    for (const std::string frontend : {"quillmarsh_plain ", "quillmarsh_tls~ "}) {
        EXPECT_NE(log.find(frontend + "quillmarsh_api/api"), std::string::npos) << frontend << "\n" << log;
    }
}

// Each case goes twice through each frontend, so both servers answer it; what comes back must be
// what the server gives a client that calls it directly.
TEST_F(ProxiedServersTest, EveryStatusAndMessageComesThroughUnchanged)
{
    const auto direct = servers->direct_channel(ProxiedServers::on_primary);
    const auto plaintext = servers->plaintext_proxy_channel();
    const auto tls = servers->tls_proxy_channel();
    for (const auto& c : call_cases()) {
        SCOPED_TRACE(c.name);
        const auto expected = call(direct, c);
        EXPECT_EQ(expected.code, c.code);
        EXPECT_EQ(expected.message, c.message);
        EXPECT_EQ(expected.body.empty(), c.code != StatusCode::OK);
        const auto proxied = c.through_proxy.value_or(expected);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(call(plaintext, c), proxied) << "plaintext";
            EXPECT_EQ(call(tls, c), proxied) << "tls";
        }
    }
}

TEST_F(ProxiedServersTest, TheServerOnTheReplicaAnswersAsTheOneOnThePrimary)
{
    qm_test::Monitor replica_monitor(servers->replica());
    const auto on_primary = servers->direct_channel(ProxiedServers::on_primary);
    const auto on_replica = servers->direct_channel(ProxiedServers::on_replica);
    for (const auto& c : call_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(on_replica, c), call(on_primary, c));
    }
    // `top` and `over` wrote their temporary key where they read: on the replica.
    const auto seen = replica_monitor.take();
    const auto replica_reader = servers->server_address(ProxiedServers::on_replica);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& command) {
        return command.args.front() == "ZUNIONSTORE" && host_of(command.client) == replica_reader;
    }));
}

// The server's own answer to a passed deadline reaches the client. The client only sends its
// deadline ("grpc-timeout") and waits for the answer, so it is the server's timer that ends the
// call; both Redis servers hold every command meanwhile (the test ends long before they would
// let go).
TEST_F(ProxiedServersTest, TheServersDeadlineAnswerComesThrough)
{
    const auto waits = ClientDeadline::left_to_server;
    const std::map<std::string, std::shared_ptr<grpc::Channel>> routes = {
        {"direct to the primary's server", servers->direct_channel(ProxiedServers::on_primary, waits)},
        {"direct to the replica's server", servers->direct_channel(ProxiedServers::on_replica, waits)},
        {"plaintext proxy", servers->plaintext_proxy_channel(waits)},
        {"tls proxy", servers->tls_proxy_channel(waits)}};
    for (auto* redis : {&servers->primary(), &servers->replica()}) {
        ASSERT_FALSE(is_error(redis->command({"CLIENT", "PAUSE", "10000", "ALL"})));
    }
    std::map<std::string, std::future<CallResult>> calls;
    for (const auto& [route, channel] : routes) {
        calls[route] = std::async(std::launch::async, [channel = channel] {
            return unary_call(channel, "/trafficstats.ClientData/get", get_request(known_client),
                              {.metadata = {}, .gzip = false, .deadline = std::chrono::milliseconds(500)});
        });
    }
    for (auto& [route, result] : calls) {
        EXPECT_EQ(result.get(), (CallResult{StatusCode::CANCELLED, "Timeout expired", ""})) << route;
    }
}

struct StreamedCall {
    std::uint64_t started = 0;  // the order in which the calls started
    StatusCode code = StatusCode::OK;
    std::string message;
};

// Calls one after another on several threads through one channel, until told to stop.
class CallStream {
public:
    CallStream(std::shared_ptr<grpc::Channel> channel, int threads) : channel_(std::move(channel))
    {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this, i] { run(i); });
        }
    }
    ~CallStream() { stop(); }

    std::uint64_t started() const { return started_; }
    std::size_t finished()
    {
        std::lock_guard lock(mutex_);
        return finished_.size();
    }
    std::vector<StreamedCall> stop()
    {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    void run(int thread)
    {
        for (int n = 0; !stopping_; ++n) {
            StreamedCall call{started_++, StatusCode::OK, ""};
            const auto client = "198.18." + std::to_string(thread) + "." + std::to_string(n % 250);
            const auto result = unary_call(channel_, "/trafficstats.ClientData/get", get_request(client));
            call.code = result.code;
            call.message = result.message;
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(call));
        }
    }

    std::shared_ptr<grpc::Channel> channel_;
    std::atomic<std::uint64_t> started_ = 0;
    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;
    std::vector<StreamedCall> finished_;
    std::vector<std::thread> threads_;
};

bool wait_until(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(ProxiedServersTest, AServerTakenAwayCostsOnlyTheCallsItWasRunning)
{
    constexpr int in_flight = 4;
    CallStream stream(servers->plaintext_proxy_channel(), in_flight);
    ASSERT_TRUE(wait_until([&] { return stream.finished() >= 40; }));

    servers->take_away(ProxiedServers::on_replica);
    const auto started_before_gone = stream.started();
    const auto name = ProxiedServers::proxy_name(ProxiedServers::on_replica);
    EXPECT_TRUE(servers->proxy().wait_until_down(name)) << servers->proxy().servers()[name].status;
    const auto finished_at_down = stream.finished();
    ASSERT_TRUE(wait_until([&] { return stream.finished() >= finished_at_down + 40; }));
    const auto calls = stream.stop();

    std::size_t failed = 0;
    std::size_t after = 0;
    for (const auto& call : calls) {
        if (call.code != StatusCode::OK) {
            ++failed;
            EXPECT_LT(call.started, started_before_gone)
                << "a call started after the server was gone failed: " << call.code << " " << call.message;
            // HAProxy resets the calls of a server that went away (REFUSED_STREAM).
            EXPECT_EQ(call.code, StatusCode::UNAVAILABLE) << call.message;
        } else if (call.started >= started_before_gone) {
            ++after;
        }
    }
    EXPECT_LE(failed, static_cast<std::size_t>(in_flight));
    EXPECT_GE(after, 40u);
}

// The calls that failed, and of them those that started at or after `since`.
struct Failures {
    std::size_t total = 0;
    std::size_t since = 0;
};

Failures failures_of(const std::vector<StreamedCall>& calls, std::uint64_t since)
{
    Failures failures;
    for (const auto& call : calls) {
        if (call.code != StatusCode::OK) {
            ++failures.total;
            if (call.started >= since) {
                ++failures.since;
                ADD_FAILURE() << "call " << call.started << " failed: " << call.code << " " << call.message;
            }
        }
    }
    return failures;
}

// The readiness check takes a server whose Redis is down out of the backend: after a few check
// intervals no call fails.
TEST_F(ProxiedServersTest, AServerWhoseRedisIsDownGetsNoCallsOnceTheChecksSeeIt)
{
    constexpr int in_flight = 4;
    CallStream stream(servers->plaintext_proxy_channel(), in_flight);
    ASSERT_TRUE(wait_until([&] { return stream.finished() >= 40; }));

    const auto started_before_down = stream.started();
    servers->redis_of(ProxiedServers::on_replica).stop();
    const auto name = ProxiedServers::proxy_name(ProxiedServers::on_replica);
    EXPECT_TRUE(servers->proxy().wait_until_down(name)) << servers->proxy().servers()[name].status;
    const auto started_at_down = stream.started();
    ASSERT_TRUE(wait_until([&] { return stream.finished() >= started_at_down + 40; }));
    const auto calls = stream.stop();

    const Failures failed = failures_of(calls, started_at_down);
    EXPECT_EQ(failed.since, 0u);
    std::cout << "Redis down: " << failed.total << " of " << calls.size() << " calls failed, all in the "
              << started_at_down - started_before_down << " calls before the checks took the server out; "
              << failed.since << " after\n";
}

// SIGTERM drains a server: its calls in progress are answered, the proxy sends the next ones to
// the other server, and no call fails at all.
TEST_F(ProxiedServersTest, ADrainingServerCostsNoCall)
{
    constexpr int in_flight = 4;
    CallStream stream(servers->plaintext_proxy_channel(), in_flight);
    ASSERT_TRUE(wait_until([&] { return stream.finished() >= 40; }));

    const auto started_before_drain = stream.started();
    servers->signal(ProxiedServers::on_replica, SIGTERM);
    EXPECT_EQ(servers->wait_for_exit(ProxiedServers::on_replica, std::chrono::seconds(ProxiedServers::drain_seconds)),
              0);
    const auto name = ProxiedServers::proxy_name(ProxiedServers::on_replica);
    EXPECT_TRUE(servers->proxy().wait_until_down(name)) << servers->proxy().servers()[name].status;
    const auto started_at_down = stream.started();
    ASSERT_TRUE(wait_until([&] { return stream.finished() >= started_at_down + 40; }));
    const auto calls = stream.stop();

    const Failures failed = failures_of(calls, 0);
    EXPECT_EQ(failed.total, 0u);
    std::cout << "drain: " << failed.total << " of " << calls.size() << " calls failed ("
              << started_at_down - started_before_drain << " started while the server drained)\n";
}

TEST_F(ProxiedServersTest, OnlyAClientWithAnOperatorsCertificateIsServedOverTls)
{
    const auto call_through = [](const std::shared_ptr<grpc::Channel>& channel) {
        return unary_call(channel, "/trafficstats.ClientData/get", get_request(known_client),
                          {.metadata = {}, .gzip = false, .deadline = std::chrono::seconds(5)});
    };
    EXPECT_EQ(call_through(servers->tls_proxy_channel()).code, StatusCode::OK);
    for (const auto stranger :
         {ProxiedServers::Stranger::without_certificate, ProxiedServers::Stranger::with_foreign_certificate}) {
        const CallResult refused = call_through(servers->tls_proxy_channel_of(stranger));
        EXPECT_EQ(refused.code, StatusCode::UNAVAILABLE) << refused.message;
        EXPECT_EQ(refused.body, "");
    }
}

}  // namespace
}  // namespace quillmarsh::api
