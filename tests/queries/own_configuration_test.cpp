// Queries whose configuration differs from the shared store's. The configuration is built once per
// process, so each case runs its calls in a re-executed child process and reports the statuses on
// standard error, where the parent reads them.

#include "queries/client_stats.hpp"
#include "service/client_data_server.hpp"
#include "support/call_memory.hpp"
#include "support/config_file.hpp"
#include "support/redis_server.hpp"
#include "support/run_awaitable.hpp"

#include "quillmarsh/util/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

namespace quillmarsh::api::queries {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::uint8_t> empty_request;  // every request type decodes from no bytes

// Runs one call of `method` through the dispatcher, as the gRPC layer would, and gives "method code message".
std::string status_line(const service::ClientDataServer& server, const std::string& method)
{
    auto call = server.route("/trafficstats.ClientData/" + method).handler;
    if (call->decode(empty_request)) {
        return method + " undecodable";
    }
    const rpc::Answer outcome = qm_test::run_awaitable(call->invoke({}, qm_test::unbounded_call_memory()));
    return method + " " + std::to_string(static_cast<int>(outcome.status.code)) + " " + outcome.status.message;
}

// The child's side: configure from `config_path`, call each method once, one line each.
std::string call_statuses(const std::string& config_path, const std::vector<std::string>& methods)
{
    quillmarsh::util::set_command_line({"quillmarsh-api-server", "-c", config_path});
    const service::ClientDataServer server(std::make_shared<const ClientStats>());
    std::string report;
    for (const auto& method : methods) {
        report += status_line(server, method) + "\n";
    }
    return report;
}

std::string all_call_statuses(const std::string& config_path)
{
    return call_statuses(config_path, {"get", "top", "over", "blocks"});
}

std::string call_status(const std::string& config_path, const std::string& method)
{
    return call_statuses(config_path, {method});
}

// Established TCP connections whose local side is 127.0.0.1:`port`, as the kernel lists them.
std::size_t established_connections_to(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::size_t count = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state;
        fields >> slot >> local_address >> remote_address >> state;
        count += local_address == local && state == "01" ? 1 : 0;
    }
    return count;
}

// Ends the child once everything it made is gone, so its leak check sees a clean process.
[[noreturn]] void finish_child(const std::string& report)
{
    std::cerr << report << std::flush;
    std::exit(0);
}

::testing::Matcher<const std::string&> every_call_fails_with(const std::string& message)
{
    return AllOf(HasSubstr("get 13 " + message + "\n"), HasSubstr("top 13 " + message + "\n"),
                 HasSubstr("over 13 " + message + "\n"), HasSubstr("blocks 13 " + message + "\n"));
}

// Runs `calls` in a re-executed child process, which reports what they return; what the child made
// is gone once `calls` returns.
void expect_child_report(const std::function<std::string()>& calls,
                         const ::testing::Matcher<const std::string&>& matcher, const std::string& what)
{
    EXPECT_EXIT(finish_child(calls()), ::testing::ExitedWithCode(0), matcher) << what;
}

class OwnConfiguration : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OwnConfiguration, AnUnusableConfigurationFailsEveryCallWithItsReason)
{
    struct Case {
        std::string what;
        std::function<qm_test::ConfigFile()> file;  // none: the file does not exist
        std::string message;
    };
    // Nothing listens on port 1 of the loopback. A port chosen at run time would not do: the child
    // runs this body again and would choose another.
    const std::string closed_port = "1";
    const std::vector<Case> cases = {
        {"no api section",
         [] {
             return qm_test::ConfigFile::with_text("[http_access_controller]\n"
                                                   "upstream_url = \"http://127.0.0.1:9/\"\n"
                                                   "[quillmarsh]\n"
                                                   "enabled_targets = []\n"
                                                   "input_file = \"/dev/null\"\n");
         },
         "Unable to build API Config"},
        {"a missing file", nullptr,
         "Unable to parse config: configuration file \"/nonexistent/quillmarsh.toml\" not found"},
        {"a TLS store URL", [] { return qm_test::ConfigFile::for_store("rediss://127.0.0.1:6379"); },
         "Redis over TLS (\"rediss\") is not supported"},
        {"a store URL of another scheme", [] { return qm_test::ConfigFile::for_store("http://127.0.0.1:6379/"); },
         "the Redis URL scheme \"http\" is none of redis, redis+unix and unix"},
        {"a store that is down",
         [closed_port] { return qm_test::ConfigFile::for_store("redis://127.0.0.1:" + closed_port); },
         "cannot connect to Redis at 127.0.0.1:" + closed_port + ": Connection refused"},
        {"a store socket that is missing",
         [] { return qm_test::ConfigFile::for_store("redis+unix:///nonexistent/redis.sock"); },
         "cannot connect to Redis at /nonexistent/redis.sock: No such file or directory"},
    };
    for (const auto& c : cases) {
        expect_child_report(
            [&c] {
                if (!c.file) {
                    return all_call_statuses("/nonexistent/quillmarsh.toml");
                }
                const qm_test::ConfigFile config = c.file();
                return all_call_statuses(config.path_string());
            },
            every_call_fails_with(c.message), c.what);
    }
}

TEST_F(OwnConfiguration, ThePasswordOfTheStoreUrlIsNeverShown)
{
    enum class Port { OfTheStore, Free, Unparsable };
    struct Case {
        std::string password;  // in the URL; the store's own is Right-Secret-4713
        Port port;
        std::string outcome;  // of get and blocks
    };
    const std::vector<Case> cases = {
        {"Wrong-Secret-4711", Port::OfTheStore, "13 Redis refused the authentication: WRONGPASS "},
        {"Down-Secret-4712", Port::Free, "13 cannot connect to Redis at 127.0.0.1:"},
        {"Right-Secret-4713", Port::OfTheStore, "0 "},
        {"Unparsed-Secret-4714", Port::Unparsable, "13 Could not parse api.upstream_url into a URL: "},
    };
    for (const auto& c : cases) {
        expect_child_report(
            [&c] {
                qm_test::TestRedis store(qm_test::TestRedisOptions{"Right-Secret-4713", {}});
                const std::string address = c.port == Port::OfTheStore ? "127.0.0.1:" + std::to_string(store.port())
                                            : c.port == Port::Free
                                                ? "127.0.0.1:" + std::to_string(qm_test::free_loopback_port())
                                                : "[127.0.0.1";  // no URL at all
                const auto config = qm_test::ConfigFile::for_store("redis://default:" + c.password + "@" + address);
                return all_call_statuses(config.path_string());
            },
            AllOf(HasSubstr("get " + c.outcome), HasSubstr("blocks " + c.outcome), Not(HasSubstr(c.password))),
            c.password);
    }
}

TEST_F(OwnConfiguration, AStorePasswordWithAnAtSignAuthenticatesRawOrEncoded)
{
    // The URL's user part runs to the last "@"; AUTH gets the decoded password either way.
    for (const std::string password_in_url : {"p@ss", "p%40ss"}) {
        expect_child_report(
            [&password_in_url] {
                qm_test::TestRedis store(qm_test::TestRedisOptions{"p@ss", {}});
                const auto config = qm_test::ConfigFile::for_store(
                    "redis://:" + password_in_url + "@127.0.0.1:" + std::to_string(store.port()) + "/0");
                return call_status(config.path_string(), "get");
            },
            AllOf(HasSubstr("get 0 "), Not(HasSubstr("p@ss")), Not(HasSubstr("p%40ss"))), password_in_url);
    }
}

TEST_F(OwnConfiguration, AnInternationalAccessControllerUrlLeavesCallsWorking)
{
    // The server never uses this URL, but it parses it on every call.
    for (const std::string url : {"http://exämple.com/", "http://bücher.example/", "http://xn--bcher-kva.example/",
                                  "http://BÜCHER.example:8080/x"}) {
        expect_child_report(
            [&url] {
                qm_test::TestRedis store;
                const auto config = qm_test::ConfigFile::with_text(
                    "[http_access_controller]\nupstream_url = " + qm_test::toml_string(url)
                    + "\n[quillmarsh]\nenabled_targets = []\ninput_file = \"/dev/null\"\n"
                      "[api]\nupstream_url = \"redis://127.0.0.1:"
                    + std::to_string(store.port()) + "/0\"\n");
                return call_status(config.path_string(), "get");
            },
            HasSubstr("get 0 "), url);
    }
}

TEST_F(OwnConfiguration, AStoreKilledDuringACallFailsIt)
{
    expect_child_report(
        [] {
            qm_test::TestRedis store;
            const auto config = qm_test::ConfigFile::for_store(store.url());
            const std::string info = store.command({"INFO", "server"}).text;
            const auto pid_at = info.find("process_id:");
            const pid_t pid = std::stoi(info.substr(pid_at + 11));
            // Held commands keep the call waiting on the store when it dies.
            store.command({"CLIENT", "PAUSE", "10000", "ALL"});
            const std::size_t before_the_call = established_connections_to(store.port());
            std::thread killer([pid, port = store.port(), before_the_call] {
                // Once the call's connection stands beside those there before.
                while (established_connections_to(port) <= before_the_call) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                ::kill(pid, SIGKILL);
            });
            std::string line = call_status(config.path_string(), "get");
            killer.join();
            return line;
        },
        // The store dies while the call sets up its connection (the connection is lost), or under
        // the report's first read, of a minute's classes, which passes over a lost connection, so
        // the next read finds nobody to connect to. Either way the call fails with the reason.
        AnyOf(HasSubstr("get 13 connection to Redis lost: "),
              AllOf(HasSubstr("get 13 cannot connect to Redis at 127.0.0.1:"), HasSubstr(": Connection refused\n"))),
        "killed");
}

}  // namespace
}  // namespace quillmarsh::api::queries
