// What the accept loop does with a failed accept: the failures a real listener gives, produced on a
// loopback socket, and for those that cannot be produced on demand, the situations that give them.

#include "server/accept_failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace quillmarsh::api::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const tcp::endpoint any_loopback_port{asio::ip::make_address("127.0.0.1"), 0};

// The descriptor limit lowered to the descriptors open now, for as long as the object lives.
class NoDescriptorLeft {
public:
    NoDescriptorLeft()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

private:
    rlimit saved_{};
};

TEST(AcceptFailure, ADescriptorShortageIsWaitedOut)
{
    asio::io_context io;
    tcp::acceptor listener(io, any_loopback_port);
    tcp::socket client(io);
    client.connect(listener.local_endpoint());

    boost::system::error_code error;
    {
        const NoDescriptorLeft shortage;
        listener.accept(error);
    }
    ASSERT_EQ(error, asio::error::no_descriptors) << error.message();
    EXPECT_EQ(classify_accept_failure(error), AcceptFailure::ResourceExhausted);

    error.clear();
    listener.accept(error);  // the same connection, once a descriptor is free again
    EXPECT_FALSE(error) << error.message();
}

TEST(AcceptFailure, ABrokenListenerEndsServing)
{
    asio::io_context io;
    tcp::acceptor closed(io, any_loopback_port);
    closed.close();
    boost::system::error_code error;
    closed.accept(error);
    EXPECT_EQ(classify_accept_failure(error), AcceptFailure::Fatal) << error.message();

    tcp::acceptor not_listening(io);
    not_listening.open(tcp::v4());
    not_listening.bind(any_loopback_port);
    error.clear();
    ::accept(not_listening.native_handle(), nullptr, nullptr);
    error.assign(errno, boost::system::system_category());
    EXPECT_EQ(error.value(), EINVAL);
    EXPECT_EQ(classify_accept_failure(error), AcceptFailure::Fatal) << error.message();
}

// Failures no loopback socket gives on demand, each by the situation that gives it.
struct Situation {
    std::string what;
    boost::system::error_code error;
    AcceptFailure expected;
};

void PrintTo(const Situation& s, std::ostream* os) { *os << s.what; }

boost::system::error_code errno_code(int value) { return {value, boost::system::system_category()}; }

class AcceptFailureSituations : public ::testing::TestWithParam<Situation> {};

TEST_P(AcceptFailureSituations, AreMetAsTheirCauseAsks)
{
    EXPECT_EQ(classify_accept_failure(GetParam().error), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptFailureSituations,
    ::testing::Values(
        // One pending connection's trouble: that connection is lost, the next one is accepted at once.
        Situation{"the peer gave up before it was accepted", errno_code(ECONNABORTED), AcceptFailure::Transient},
        Situation{"a signal interrupted the call", errno_code(EINTR), AcceptFailure::Transient},
        Situation{"nothing was pending after all", errno_code(EAGAIN), AcceptFailure::Transient},
        // Linux hands a pending connection's network errors to accept(2).
        Situation{"its network went away", errno_code(ENETUNREACH), AcceptFailure::Transient},
        Situation{"its host became unreachable", errno_code(EHOSTUNREACH), AcceptFailure::Transient},
        Situation{"a protocol error on it", errno_code(EPROTO), AcceptFailure::Transient},
        // The system, not the listener, is short: keep serving, pause accepting, resume.
        Situation{"the system's file table is full", errno_code(ENFILE), AcceptFailure::ResourceExhausted},
        Situation{"no memory for socket buffers", errno_code(ENOBUFS), AcceptFailure::ResourceExhausted},
        Situation{"no memory", errno_code(ENOMEM), AcceptFailure::ResourceExhausted},
        // Anything nobody expected: the listener is not trusted any more.
        Situation{"an input/output error", errno_code(EIO), AcceptFailure::Fatal},
        Situation{"a failure of another kind than the system's", asio::error::not_found, AcceptFailure::Fatal}),
    [](const auto& info) {
        std::string name;
        for (char c : info.param.what) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                name.push_back(c);
            }
        }
        return name;
    });

}  // namespace
}  // namespace quillmarsh::api::server
