// The client's --server text: a bare host means the server's fixed port, not the library's 443.

#include "server_address.hpp"

#include <gtest/gtest.h>

namespace {

// Runs a table of address texts through with_default_port and compares the target it returns. Port
// 20051 is added only where none is given; a bare IPv6 address also gets brackets, since its last
// group would otherwise read as a port. Texts with a scheme pass unchanged.
TEST(ServerAddress, BareHostsGetPort20051AndEverythingElseIsKept)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"localhost", "localhost:20051"},
        {"192.0.2.1", "192.0.2.1:20051"},
        {"2001:db8::1", "[2001:db8::1]:20051"},
        {"[2001:db8::1]", "[2001:db8::1]:20051"},
        {"localhost:20052", "localhost:20052"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"dns:///api.example.net:20051", "dns:///api.example.net:20051"},
        {"unix:/run/quillmarsh.sock", "unix:/run/quillmarsh.sock"},
        {"ipv4:192.0.2.1:20051,192.0.2.2:20051", "ipv4:192.0.2.1:20051,192.0.2.2:20051"},
    };
    for (const auto& [given, target] : cases) {
        EXPECT_EQ(quillmarsh::client::with_default_port(given), target) << given;
    }
}

}  // namespace
