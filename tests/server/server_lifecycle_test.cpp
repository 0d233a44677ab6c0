// Listening, the accept loop's handling of failures, and descriptors: exhaustion, the soft limit
// raised at start-up, and the client connections' share.
#include "front_support/test_router.hpp"
#include "h2_client/loopback.hpp"
#include "h2_client/raw_h2_client.hpp"
#include "server/descriptor_budget.hpp"
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

namespace quillmarsh::api::server {
namespace {

using namespace qm_test;

using server::DescriptorSplit;
using server::raise_descriptor_limit;
using server::Server;
using server::split_descriptors;

// More client connections than any test here opens.
constexpr server::ServerBudgets budgets{.client_connections = 1000};

void expect_call_served(RawH2Client& client)
{
    const auto stream = client.start_call("/trafficstats.ClientData/get");
    client.send_data(stream, grpc_frame(bytes_of("\x0a\x01k")), true);
    EXPECT_EQ(client.await_response(stream).header("grpc-status", true), "0");
}

void expect_call_served(std::uint16_t port)
{
    RawH2Client client(port);
    expect_call_served(client);
}

class ListenFailures : public ::testing::TestWithParam<std::string> {};

TEST_P(ListenFailures, AreThrown)
{
    Server server(std::make_shared<TestRouter>(), budgets, 1);
    EXPECT_THROW(server.listen(GetParam()), std::system_error);
}

INSTANTIATE_TEST_SUITE_P(Table, ListenFailures,
                         ::testing::Values("", "127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536",
                                           "localhost:0", "300.0.0.1:0", "127.0.0.1:-1", "[::1:0",
                                           "::1:0"));  // unbracketed IPv6: the port is ambiguous

TEST(ServerLifecycle, AddressInUseIsThrown)
{
    Server first(std::make_shared<TestRouter>(), budgets, 1);
    first.listen("127.0.0.1:0");
    Server second(std::make_shared<TestRouter>(), budgets, 1);
    try {
        second.listen("127.0.0.1:" + std::to_string(first.port()));
        FAIL() << "listening twice on one port succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
}

// The listening descriptor of `port`, found among the process's descriptors.
int listening_descriptor(std::uint16_t port)
{
    DIR* fds = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0
            && address.sin_family == AF_INET && ntohs(address.sin_port) == port
            && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening) {
            found = fd;
        }
    }
    ::closedir(fds);
    return found;
}

// A failure that is neither transient nor a lack of resources closes the listener and ends run()
// normally: the program then exits with status 0 and writes nothing.
TEST(ServerLifecycle, FatalAcceptFailureClosesTheListenerAndEndsRunQuietly)
{
    Server server(std::make_shared<TestRouter>(), budgets, 1);
    server.listen("127.0.0.1:0");
    const std::uint16_t port = server.port();
    auto running = std::async(std::launch::async, [&server] { server.run(); });
    const int fd = listening_descriptor(port);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);  // accept now fails with EINVAL
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NO_THROW(running.get());
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the listening descriptor is still open";
}

int open_descriptor_count()
{
    int count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    while (::readdir(fds) != nullptr) {
        ++count;
    }
    ::closedir(fds);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// In a child process with few descriptors to spare, a burst of connections runs the server out of
// them; it must pause accepting, stay alive, and serve again once the burst is gone.
TEST(ServerLifecycle, DescriptorExhaustionPausesAcceptingAndServingResumes)
{
    {
        // One call served before the fork: the sanitizers' type checks need spare descriptors the
        // first time they meet a type, and the child will have none; what they learn here is inherited.
        Server warm_up(std::make_shared<TestRouter>(), budgets, 1);
        warm_up.listen("127.0.0.1:0");
        std::thread accepting([&warm_up] { warm_up.run(); });
        expect_call_served(warm_up.port());
        warm_up.stop();
        accepting.join();
    }
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(port_pipe[0]);
        Server server(std::make_shared<TestRouter>(), budgets, 1);
        server.listen("127.0.0.1:0");
        const std::uint16_t port = server.port();
        const rlim_t limit = static_cast<rlim_t>(open_descriptor_count() + 4);
        const rlimit low{limit, limit};
        ::setrlimit(RLIMIT_NOFILE, &low);
        (void)!::write(port_pipe[1], &port, sizeof port);
        ::close(port_pipe[1]);
        try {
            server.run();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(2);
    }
    ::close(port_pipe[1]);
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } const kill_on_exit{child};
    std::uint16_t port = 0;
    ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(port_pipe[0]);

    RawH2Client open_before(port);
    std::vector<int> burst;
    for (int i = 0; i < 40; ++i) {
        burst.push_back(connect_loopback(port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the server ended while out of descriptors";
    expect_call_served(open_before);  // open connections keep being served meanwhile
    for (const int fd : burst) {
        ::close(fd);
    }

    expect_call_served(port);
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardLimit)
{
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max == RLIM_INFINITY || original.rlim_max <= 256) {
        GTEST_SKIP() << "no finite hard limit above 256 to raise to";
    }
    const rlimit lowered{256, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(raise_descriptor_limit(), original.rlim_max);
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, original.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &original);
}

struct SplitCase {
    std::size_t descriptor_limit;
    std::size_t client_connections;
    std::size_t redis_connections;
};

class DescriptorSplits : public ::testing::TestWithParam<SplitCase> {};

// What is left after the process's own 32 is shared half and half; clients always get one.
TEST_P(DescriptorSplits, ShareWhatIsLeftAfterTheProcesssOwn)
{
    const DescriptorSplit split = split_descriptors(GetParam().descriptor_limit);
    EXPECT_EQ(split.client_connections, GetParam().client_connections);
    EXPECT_EQ(split.redis_connections, GetParam().redis_connections);
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptorSplits,
                         ::testing::Values(SplitCase{64, 16, 16}, SplitCase{1024, 496, 496},
                                           SplitCase{65536, 32752, 32752}, SplitCase{33, 1, 0}, SplitCase{0, 1, 0},
                                           SplitCase{std::numeric_limits<std::size_t>::max(),
                                                     (std::numeric_limits<std::size_t>::max() - 32) / 2,
                                                     (std::numeric_limits<std::size_t>::max() - 32) / 2 + 1}));

// A connection beyond the client connections' share is not accepted (it waits in the listen
// backlog, unanswered) while the others are served; once one of them closes it is served.
TEST(ServerLifecycle, ConnectionsBeyondTheirShareWaitUntilOneCloses)
{
    Server server(std::make_shared<TestRouter>(), {.client_connections = 2}, 1);
    server.listen("127.0.0.1:0");
    std::thread accepting([&server] { server.run(); });
    auto first = std::make_unique<RawH2Client>(server.port());
    RawH2Client second(server.port());

    const int waiting = connect_loopback(server.port(), {.read_timeout = std::chrono::milliseconds(300)});
    const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    ASSERT_EQ(::send(waiting, preface.data(), preface.size(), MSG_NOSIGNAL), static_cast<ssize_t>(preface.size()));
    char byte = 0;
    EXPECT_LT(::recv(waiting, &byte, 1, 0), 0) << "a connection beyond the share was served";
    expect_call_served(second);  // the accepted ones are served meanwhile

    first.reset();
    const timeval patient{10, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    EXPECT_EQ(::recv(waiting, &byte, 1, 0), 1) << "the waiting connection was not served once a slot was free";
    ::close(waiting);
    server.stop();
    accepting.join();
}

}  // namespace
}  // namespace quillmarsh::api::server
