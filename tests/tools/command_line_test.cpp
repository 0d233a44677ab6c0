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

// Every text the client is given is checked before it calls: a mistake ends with status 2 and a
// message that names the option, the text and the rule, never with a call to the wrong place.
TEST(CommandLine, ClientRefusesBadInputWithStatusTwoAndTheRule)
{
    const auto client = [](std::vector<std::string> args) {
        args.insert(args.begin(), QM_CLIENT_BINARY);
        return args;
    };
    const std::vector<BadCommandLine> cases{
        {client({"--server", "localhost:99999", "top", "1"}),
         "--server: not a host and port: \"localhost:99999\" (port 99999 is not in the range 1 to 65535)"},
        {client({"--server", "localhost:0", "top", "1"}), "port 0 is not in the range 1 to 65535"},
        {client({"--server", "999.1.1.1", "top", "1"}),
         "--server: not a host or address: \"999.1.1.1\" (an IPv4 address is four numbers 0 to 255"},
        {client({"--server", "http://host", "top", "1"}),
         "--server: not a host or address: \"http://host\" (a URL: give HOST[:PORT] without a scheme)"},
        {client({"--server", "[::1]:20051", "top", "1"}), "the server listens on IPv4 only"},
        {client({"top", "99999999999"}), "n: Value 99999999999 not in range -2147483648 to 2147483647"},
        {client({"top", "ten"}), "n: Value ten not in range -2147483648 to 2147483647"},
        {client({"over", "-99999999999"}), "n: Value -99999999999 not in range -2147483648 to 2147483647"},
        {client({"blocks", "--hours", "-1"}), "--hours: Value -1 not in range 0 to 4294967295"},
        {client({"blocks", "--hours", "4294967296"}), "--hours: Value 4294967296 not in range 0 to 4294967295"},
        {client({"--rows", "x", "top", "1"}), "--rows: Value x not in range 0 to 1000000000"},
        {client({"--deadline", "0", "top", "1"}), "--deadline: Value 0 not in range 0.001 to 1000000 seconds"},
        {client({"--deadline", "soon", "top", "1"}), "--deadline: Value soon not in range 0.001 to 1000000 seconds"},
        {client({"--cacert", "/etc/hostname", "top", "1"}), "--cacert requires --tls"},
        {client({"--authority", "api.example.net", "top", "1"}), "--authority requires --tls"},
        {client({"--tls", "--cacert", "/nonexistent/ca.pem", "top", "1"}), "--cacert: File does not exist"},
        {client({"--tls", "--authority", "http://api", "top", "1"}),
         "--authority: not a host name or address: \"http://api\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        const auto result = qm_test::run_child(c.argv);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_THAT(result.err, ::testing::HasSubstr(c.err));
        EXPECT_EQ(result.out, "");
    }
}

// The help says in words what each value may be, not the parser's type and range notation.
TEST(CommandLine, ClientHelpIsInPlainWords)
{
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{QM_CLIENT_BINARY, "--help"},
         {"--deadline SECONDS", "0.001 to 1000000 (default 10)", "--server HOST[:PORT]", "--tls", "--cacert FILE",
          "--authority NAME"}},
        {{QM_CLIENT_BINARY, "over", "--help"}, {"that reached at least N virtual hosts", "The fewest virtual hosts"}},
        {{QM_CLIENT_BINARY, "top", "--help"}, {"How many clients to list"}},
    };
    for (const auto& [argv, texts] : cases) {
        SCOPED_TRACE(::testing::PrintToString(argv));
        const auto result = qm_test::run_child(argv);
        EXPECT_EQ(result.exit_status, 0);
        for (const auto& text : texts) {
            EXPECT_THAT(result.out, ::testing::HasSubstr(text));
        }
        for (const auto* notation : {"FLOAT", "INT", "in [", "reached by"}) {
            EXPECT_THAT(result.out, ::testing::Not(::testing::HasSubstr(notation)));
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
