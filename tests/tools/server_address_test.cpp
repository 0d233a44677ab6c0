// The client's --server text: HOST[:PORT] with an IPv4 address or a host name and a port 1 to
// 65535; a bare host means the server's fixed port, not the library's 443.

#include "server_address.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using quillmarsh::client::server_address_problem;
using quillmarsh::client::with_default_port;

TEST(ServerAddress, HostsAndAddressesWithOrWithoutAPortAreTaken)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"localhost", "localhost:20051"},
        {"192.0.2.1", "192.0.2.1:20051"},
        {"0.0.0.0", "0.0.0.0:20051"},
        {"255.255.255.255:1", "255.255.255.255:1"},
        {"localhost:20052", "localhost:20052"},
        {"api-1.example.net:65535", "api-1.example.net:65535"},
        {"Api.Example.NET", "Api.Example.NET:20051"},
        {"10.0.0.5:443", "10.0.0.5:443"},
        {"host.123a", "host.123a:20051"},
    };
    for (const auto& [given, target] : cases) {
        EXPECT_EQ(server_address_problem(given), std::nullopt) << given;
        EXPECT_EQ(with_default_port(given), target) << given;
    }
}

// Each refusal quotes the text and names the rule it breaks.
TEST(ServerAddress, AnythingElseIsRefusedWithTheRuleItBreaks)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"localhost:99999", "not a host and port: \"localhost:99999\" (port 99999 is not in the range 1 to 65535)"},
        {"localhost:0", "port 0 is not in the range 1 to 65535"},
        {"localhost:65536", "port 65536 is not in the range 1 to 65535"},
        {"localhost:-1", "port -1 is not in the range 1 to 65535"},
        {"localhost:+80", "port +80 is not in the range 1 to 65535"},
        {"localhost:http", "port http is not in the range 1 to 65535"},
        {"localhost:", "no port after the colon"},
        {"999.1.1.1", "not a host or address: \"999.1.1.1\" (an IPv4 address is four numbers 0 to 255"},
        {"1.2.3", "an IPv4 address is four numbers 0 to 255"},
        {"1.2.3.4.5", "an IPv4 address is four numbers 0 to 255"},
        {"010.0.0.1", "without leading zeros"},
        {"127.1:20051", "an IPv4 address is four numbers 0 to 255"},
        {"http://host", "not a host or address: \"http://host\" (a URL: give HOST[:PORT] without a scheme)"},
        {"http://host:20051", "a URL"},
        {"dns:///api.example.net:20051", "a URL"},
        {"::1", "the server listens on IPv4 only"},
        {"[::1]:20051", "the server listens on IPv4 only"},
        {"", "no host"},
        {":20051", "no host"},
        {"bad_name", "a host name is letters, digits and hyphens"},
        {"-leading.example", "a host name is letters, digits and hyphens"},
        {"double..dot", "a host name is letters, digits and hyphens"},
        {"trailing.", "a host name is letters, digits and hyphens"},
        {"space host", "a host name is letters, digits and hyphens"},
        {std::string(64, 'a') + ".example", "labels of 1 to 63"},
    };
    for (const auto& [given, message] : cases) {
        const auto problem = server_address_problem(given);
        ASSERT_TRUE(problem.has_value()) << given;
        EXPECT_THAT(*problem, testing::HasSubstr(message)) << given;
    }
}

}  // namespace
