// Which accept failures the accept loop skips, waits out or ends on.
#include "server/accept_failure.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace quillmarsh::api::server {
namespace {

struct Case {
    boost::system::error_code error;
    AcceptFailure expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.error.message(); }

boost::system::error_code errno_code(int value) { return {value, boost::system::system_category()}; }

class AcceptFailures : public ::testing::TestWithParam<Case> {};

TEST_P(AcceptFailures, AreClassified)
{
    EXPECT_EQ(classify_accept_failure(GetParam().error), GetParam().expected) << GetParam().error.message();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptFailures,
    ::testing::Values(
        Case{errno_code(ECONNRESET), AcceptFailure::Transient},
        Case{errno_code(ECONNABORTED), AcceptFailure::Transient}, Case{errno_code(EPIPE), AcceptFailure::Transient},
        Case{errno_code(EAGAIN), AcceptFailure::Transient}, Case{errno_code(EINTR), AcceptFailure::Transient},
        Case{errno_code(EPROTO), AcceptFailure::Transient},
        // Network errors of the pending connection, reported by accept on Linux.
        Case{errno_code(ENETDOWN), AcceptFailure::Transient}, Case{errno_code(ENOPROTOOPT), AcceptFailure::Transient},
        Case{errno_code(EHOSTDOWN), AcceptFailure::Transient}, Case{errno_code(ENONET), AcceptFailure::Transient},
        Case{errno_code(EHOSTUNREACH), AcceptFailure::Transient},
        Case{errno_code(EOPNOTSUPP), AcceptFailure::Transient}, Case{errno_code(ENETUNREACH), AcceptFailure::Transient},
        Case{boost::asio::error::network_unreachable, AcceptFailure::Transient},
        Case{boost::asio::error::eof, AcceptFailure::Transient},
        Case{boost::asio::error::connection_aborted, AcceptFailure::Transient},
        Case{errno_code(EMFILE), AcceptFailure::ResourceExhausted},
        Case{errno_code(ENFILE), AcceptFailure::ResourceExhausted},
        Case{errno_code(ENOBUFS), AcceptFailure::ResourceExhausted},
        Case{errno_code(ENOMEM), AcceptFailure::ResourceExhausted}, Case{errno_code(EBADF), AcceptFailure::Fatal},
        Case{errno_code(EINVAL), AcceptFailure::Fatal}, Case{errno_code(ENOTSOCK), AcceptFailure::Fatal},
        Case{boost::asio::error::not_found, AcceptFailure::Fatal}));

}  // namespace
}  // namespace quillmarsh::api::server
