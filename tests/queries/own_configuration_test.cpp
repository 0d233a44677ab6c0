// Queries whose configuration differs from the shared store's. The configuration is built once per
// process, so each case runs its calls in a re-executed child process and reports the statuses on
// standard error, where the parent reads them.

#include "queries/client_stats.hpp"
#include "service/client_data_server.hpp"
#include "support/config_file.hpp"
#include "support/redis_server.hpp"
#include "support/run_awaitable.hpp"

#include "quillmarsh/util/args.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

namespace {

using namespace quillmarsh::api;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::uint8_t> empty_request;  // every request type decodes from no bytes

// Runs one call of `method` through the dispatcher, as the gRPC layer would, and gives "method code message".
std::string status_line(const ClientDataServer& server, const std::string& method)
{
    auto call = server.route("/trafficstats.ClientData/" + method);
    if (call->decode(empty_request)) {
        return method + " undecodable";
    }
    const rpc::Answer outcome = qm_test::run_awaitable(call->invoke({}));
    return method + " " + std::to_string(static_cast<int>(outcome.status.code)) + " " + outcome.status.message;
}

// The child's side: configure from `config_path`, call every method once, one line each.
std::string all_call_statuses(const std::string& config_path)
{
    quillmarsh::util::set_command_line({"quillmarsh-api-server", "-c", config_path});
    const ClientDataServer server(std::make_shared<const ClientStats>());
    std::string report;
    for (const char* method : {"get", "top", "over", "blocks"}) {
        report += status_line(server, method) + "\n";
    }
    return report;
}

// Ends the child once everything it made is gone, so its leak check sees a clean process.
[[noreturn]] void finish_child(const std::string& report)
{
    std::cerr << report << std::flush;
    std::exit(0);
}

::testing::Matcher<const std::string&> every_call_fails_with(const std::string& message)
{
    return AllOf(HasSubstr("get 13 " + message), HasSubstr("top 13 " + message), HasSubstr("over 13 " + message),
                 HasSubstr("blocks 13 " + message));
}

class OwnConfiguration : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OwnConfiguration, AFileWithoutAnApiSectionFailsEveryCall)
{
    EXPECT_EXIT(
        {
            std::string report;
            {
                const auto config = qm_test::ConfigFile::with_text("[http_access_controller]\n"
                                                                   "upstream_url = \"http://127.0.0.1:9/\"\n"
                                                                   "[quillmarsh]\n"
                                                                   "enabled_targets = []\n"
                                                                   "input_file = \"/dev/null\"\n");
                report = all_call_statuses(config.path_string());
            }
            finish_child(report);
        },
        ::testing::ExitedWithCode(0), every_call_fails_with("Unable to build API Config\n"));
}

TEST_F(OwnConfiguration, AMissingFileFailsEveryCall)
{
    EXPECT_EXIT(finish_child(all_call_statuses("/nonexistent/quillmarsh.toml")), ::testing::ExitedWithCode(0),
                every_call_fails_with("Unable to parse config"));
}

TEST_F(OwnConfiguration, AnUnusableStoreUrlFailsEveryCall)
{
    const std::vector<std::string> urls = {
        "rediss://127.0.0.1:6379",
        "http://127.0.0.1:6379/",
        "redis://127.0.0.1:" + std::to_string(qm_test::free_loopback_port()),
        "redis+unix:///nonexistent/redis.sock",
    };
    for (const auto& url : urls) {
        EXPECT_EXIT(
            {
                std::string report;
                {
                    const auto config = qm_test::ConfigFile::for_store(url);
                    report = all_call_statuses(config.path_string());
                }
                finish_child(report);
            },
            ::testing::ExitedWithCode(0), every_call_fails_with(""))
            << url;
    }
}

TEST_F(OwnConfiguration, ThePasswordOfTheStoreUrlIsNeverShown)
{
    enum class Port { OfTheStore, Free, Unparsable };
    struct Case {
        std::string password;  // in the URL; the store's own is Right-Secret-4713
        Port port;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"Wrong-Secret-4711", Port::OfTheStore, "13 "},
        {"Down-Secret-4712", Port::Free, "13 "},
        {"Right-Secret-4713", Port::OfTheStore, "0 "},
        {"Unparsed-Secret-4714", Port::Unparsable, "13 "},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                std::string report;
                {
                    qm_test::TestRedis store(qm_test::TestRedisOptions{"Right-Secret-4713", {}});
                    const std::string address = c.port == Port::OfTheStore ? "127.0.0.1:" + std::to_string(store.port())
                                                : c.port == Port::Free
                                                    ? "127.0.0.1:" + std::to_string(qm_test::free_loopback_port())
                                                    : "[127.0.0.1";  // no URL at all
                    const auto config = qm_test::ConfigFile::for_store("redis://default:" + c.password + "@" + address);
                    report = all_call_statuses(config.path_string());
                }
                finish_child(report);
            },
            ::testing::ExitedWithCode(0),
            AllOf(HasSubstr("get " + c.status), HasSubstr("blocks " + c.status), Not(HasSubstr(c.password))))
            << c.password;
    }
}

TEST_F(OwnConfiguration, AStorePasswordWithAnAtSignAuthenticatesRawOrEncoded)
{
    // The URL's user part runs to the last "@"; AUTH gets the decoded password either way.
    for (const std::string password_in_url : {"p@ss", "p%40ss"}) {
        EXPECT_EXIT(
            {
                std::string line;
                {
                    qm_test::TestRedis store(qm_test::TestRedisOptions{"p@ss", {}});
                    const auto config = qm_test::ConfigFile::for_store(
                        "redis://:" + password_in_url + "@127.0.0.1:" + std::to_string(store.port()) + "/0");
                    quillmarsh::util::set_command_line({"quillmarsh-api-server", "-c", config.path_string()});
                    const ClientDataServer server(std::make_shared<const ClientStats>());
                    line = status_line(server, "get");
                }
                finish_child(line);
            },
            ::testing::ExitedWithCode(0), AllOf(HasSubstr("get 0 "), Not(HasSubstr("p@ss")), Not(HasSubstr("p%40ss"))))
            << password_in_url;
    }
}

TEST_F(OwnConfiguration, AnInternationalAccessControllerUrlLeavesCallsWorking)
{
    // The server never uses this URL, but it parses it on every call.
    for (const std::string url : {"http://exämple.com/", "http://bücher.example/", "http://xn--bcher-kva.example/",
                                  "http://BÜCHER.example:8080/x"}) {
        EXPECT_EXIT(
            {
                std::string line;
                {
                    qm_test::TestRedis store;
                    const auto config = qm_test::ConfigFile::with_text(
                        "[http_access_controller]\nupstream_url = " + qm_test::toml_string(url)
                        + "\n[quillmarsh]\nenabled_targets = []\ninput_file = \"/dev/null\"\n"
                          "[api]\nupstream_url = \"redis://127.0.0.1:"
                        + std::to_string(store.port()) + "/0\"\n");
                    quillmarsh::util::set_command_line({"quillmarsh-api-server", "-c", config.path_string()});
                    const ClientDataServer server(std::make_shared<const ClientStats>());
                    line = status_line(server, "get");
                }
                finish_child(line);
            },
            ::testing::ExitedWithCode(0), HasSubstr("get 0 "))
            << url;
    }
}

TEST_F(OwnConfiguration, AStoreKilledDuringACallFailsIt)
{
    EXPECT_EXIT(
        {
            std::string line;
            {
                qm_test::TestRedis store;
                const auto config = qm_test::ConfigFile::for_store(store.url());
                quillmarsh::util::set_command_line({"quillmarsh-api-server", "-c", config.path_string()});
                const std::string info = store.command({"INFO", "server"}).text;
                const auto pid_at = info.find("process_id:");
                const pid_t pid = std::stoi(info.substr(pid_at + 11));
                // Held commands keep the call waiting on the store when it dies.
                store.command({"CLIENT", "PAUSE", "10000", "ALL"});
                std::thread killer([pid] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    ::kill(pid, SIGKILL);
                });
                const ClientDataServer server(std::make_shared<const ClientStats>());
                line = status_line(server, "get");
                killer.join();
            }
            finish_child(line);
        },
        ::testing::ExitedWithCode(0), HasSubstr("get 13 "));
}

}  // namespace
