// A call's deadline bounds the lookup of the Redis host name: with a DNS server that never
// answers, the call is answered "Timeout expired" at its deadline, long before the system's
// resolver gives up, and so is the next one.

#include "h2_client/raw_h2_client.hpp"
#include "server_process.hpp"
#include "support/config_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quillmarsh::api {
namespace {

using namespace qm_test;
using qm_test::bytes_of;
using qm_test::grpc_frame;
using qm_test::RawH2Client;

// A UDP socket on 127.0.0.1:53 that takes DNS queries and never answers them.
class SilentDnsServer {
public:
    SilentDnsServer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentDnsServer() { ::close(fd_); }
    SilentDnsServer(const SilentDnsServer&) = delete;
    SilentDnsServer& operator=(const SilentDnsServer&) = delete;

    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// The system resolver gives up on the silent server after this long.
constexpr int resolver_timeout_seconds = 8;

TEST(NameLookup, TheDeadlineEndsACallWhoseRedisHostIsStillBeingLookedUp)
{
    ASSERT_TRUE(server_port_free()) << "port 20051 is taken by another process";
    SilentDnsServer dns;
    if (!dns.bound() || ::geteuid() != 0) {
        GTEST_SKIP() << "needs root: a DNS server on port 53 and a resolv.conf of the server's own";
    }
    qm_test::TempDir dir;
    const auto resolv_conf = dir.path() / "resolv.conf";
    std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:" << resolver_timeout_seconds
                               << " attempts:1\n";
    const qm_test::ConfigFile config = qm_test::ConfigFile::for_store("redis://slow-lookup.test:6379/0");
    // The server alone sees the silent DNS server: a mount namespace of its own.
    ServerProcess server({"-c", config.path_string()},
                         {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                          "mount --bind '" + resolv_conf.string() + "' /etc/resolv.conf && exec \"$0\" \"$@\""});
    ASSERT_TRUE(server.wait_until_listening()) << server.standard_error();

    RawH2Client client(server_port);
    for (int call = 0; call < 2; ++call) {
        const auto started = std::chrono::steady_clock::now();
        const auto stream = client.start_call("/trafficstats.ClientData/get", {{"grpc-timeout", "1S"}});
        client.send_data(stream,
                         grpc_frame(bytes_of("\x0a\x0b"
                                             "203.0.113.7")),
                         true);
        const auto response = client.await_response(stream);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(response.header("grpc-status"), "1") << "call " << call;
        EXPECT_EQ(response.header("grpc-message"), "Timeout expired") << "call " << call;
        // A wide margin for a busy machine, still far below the resolver's own timeout.
        EXPECT_LT(waited, std::chrono::seconds(resolver_timeout_seconds - 3)) << "call " << call;
    }
    EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace quillmarsh::api
