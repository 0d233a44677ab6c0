// Bad command lines of the two tools end at once with a clear message: a typo must not make the
// seeder run for ever nor the client wait for ever.

#include "support/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Each row starts a real tool binary as a child process and is judged from outside by its exit
// status and error text alone. A row gives the whole argument list, program first, and a piece of
// text the message must hold. The first test accepts any non-zero status and checks the forbidden
// text where a row has one; the second asks for status 1 exactly and looks for the password in
// every message.
struct BadCommandLine {
    std::vector<std::string> argv;
    std::string err;
    std::string not_in_err = {};  // when given, text the message must not hold
};

TEST(CommandLine, OutOfRangeAndMalformedValuesAreRefused)
{
    // Nothing listens on port 1: a refused command line must fail before it matters.
    const std::vector<BadCommandLine> cases{
        {{QM_SEED_BINARY, "--redis", "redis://127.0.0.1:1", "--clients", "-1"}, "--clients: Value -1 not in range"},
        {{QM_SEED_BINARY, "--redis", "redis://127.0.0.1:1", "--urls", "99999999999"},
         "--urls: Value 99999999999 not in range"},
        {{QM_SEED_BINARY, "--redis", "redis://127.0.0.1:1", "--hours", "100000"}, "--hours: Value 100000 not in range"},
        {{QM_SEED_BINARY, "--redis", "redis://127.0.0.1:1", "--batch", "0"}, "--batch: Value 0 not in range"},
        {{QM_SEED_BINARY, "--redis", "redis://127.0.0.1:1", "--at", "-5"}, "--at: Value -5 not in range"},
        {{QM_CLIENT_BINARY, "--server", "127.0.0.1:1", "--rows", "-1", "top", "1"}, "--rows: Value -1 not in range"},
        {{QM_CLIENT_BINARY, "--server", "127.0.0.1:1", "--deadline", "1e300", "top", "1"},
         "--deadline: Value 1e300 not in range"},
        {{QM_CLIENT_BINARY, "--server", "127.0.0.1:1", "top"}, "n is required"},
        {{QM_CLIENT_BINARY, "--server", "127.0.0.1:1", "blocks", "--type", "404"}, "404 not in {418,429}"},
        {{QM_CLIENT_BINARY, "--server", "127.0.0.1:1", "blocks", "--hours", "-1"}, "--hours"},
        {{QM_CLIENT_BINARY, "--server", "127.0.0.1:1"}, "A subcommand is required"},
        {{QM_CLIENT_BINARY, "--server", "127.0.0.1:1"}, "Commands: get, top, over, blocks"},
        {{QM_CLIENT_BINARY, "--server", "127.0.0.1:1", "fetch", "1"},
         "Unknown command \"fetch\". Commands: get, top, over, blocks",
         "A subcommand is required"},
        {{QM_CLIENT_BINARY, "nope"},
         "Unknown command \"nope\". Commands: get, top, over, blocks",
         "A subcommand is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        const auto result = qm_test::run_child(c.argv);
        // No exact status is asked here, so the argument parser may use different non-zero codes
        // for different errors.
        EXPECT_NE(result.exit_status, 0);
        EXPECT_THAT(result.err, ::testing::HasSubstr(c.err));
        // Every string contains the empty string, so without this guard Not(HasSubstr("")) would
        // fail each row that leaves the third member out.
        if (!c.not_in_err.empty()) {
            EXPECT_THAT(result.err, ::testing::Not(::testing::HasSubstr(c.not_in_err)));
        }
    }
}

TEST(CommandLine, SeederReportsAnUnusableRedisWithoutEchoingThePassword)
{
    const std::vector<BadCommandLine> cases{
        {{QM_SEED_BINARY, "--redis", "not a url"}, "the Redis URL is no valid URL"},
        {{QM_SEED_BINARY, "--redis", "rediss://:pw-in-url@127.0.0.1:1"}, "quillmarsh-seed: "},
        {{QM_SEED_BINARY, "--redis", "redis://:pw-in-url@127.0.0.1:1"}, "cannot connect to Redis at 127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        // Every row here is program, "--redis", URL, so index 2 is the URL; a new row must keep
        // that order.
        SCOPED_TRACE(c.argv[2]);
        const auto result = qm_test::run_child(c.argv);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_THAT(result.err, ::testing::HasSubstr(c.err));
        // Only the last two URLs carry this password, so the check bites there and holds trivially
        // for the first.
        EXPECT_THAT(result.err, ::testing::Not(::testing::HasSubstr("pw-in-url")));
    }
}

}  // namespace
