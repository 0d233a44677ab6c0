#include "quillmarsh/util/args.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include <string>
#include <vector>

namespace quillmarsh::util {
namespace {

using Words = std::vector<std::string>;

// Puts a program path in front, because the parser expects a whole argv; a case with no words thus
// becomes a command line of one word. `rest` is taken by value, so the case's own list stays as it
// was.
Words command(Words rest)
{
    rest.insert(rest.begin(), "/usr/local/bin/quillmarsh-api-server");
    return rest;
}

struct ArgsCase {
    std::string name;
    Words words;
    Args expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its reports
// instead of a dump of the object's bytes.
void PrintTo(const ArgsCase& c, std::ostream* out) { *out << c.name; }

class ParsesArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(ParsesArgs, FillsEveryField)
{
    const auto outcome = parse_command_line(command(GetParam().words));
    // The streamed text is evaluated only when the assertion fails, so std::get<CommandLineExit>
    // is not reached after a good parse, where it would throw.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<CommandLineExit>(outcome).err;
    EXPECT_EQ(std::get<Args>(outcome), GetParam().expected);
}

// The positional Args values are debug, once, cfgfile, bind and dumpconfig, in that order; {}
// leaves an option unset. "not an address" is expected to come through unchanged, because the
// parser does not check what --bind holds. That check belongs to the building of the main
// configuration.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParsesArgs,
    testing::Values(ArgsCase{"Nothing", {}, Args{}},
                    ArgsCase{"AllFlags", {"-d", "--once", "--dumpconfig"}, Args{true, true, {}, {}, true}},
                    ArgsCase{"LongDebug", {"--debug"}, Args{true, false, {}, {}, false}},
                    ArgsCase{"ShortOptions",
                             {"-c", "/tmp/other.toml", "-b", "127.0.0.1:9999"},
                             Args{false, false, "/tmp/other.toml", "127.0.0.1:9999", false}},
                    ArgsCase{"LongOptionsWithEquals",
                             {"--cfgfile=a b.json", "--bind=not an address"},
                             Args{false, false, "a b.json", "not an address", false}},
                    ArgsCase{
                        "Utf8Value", {"-c", "caf\xc3\xa9.toml"}, Args{false, false, "caf\xc3\xa9.toml", {}, false}}),
    [](const auto& info) { return info.param.name; });

struct ExitCase {
    std::string name;
    Words words;
    int status;
    std::string mentions;  // expected in the output stream the case writes to
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class EndsTheProcess : public testing::TestWithParam<ExitCase> {};

TEST_P(EndsTheProcess, WithStatusAndMessage)
{
    const auto outcome = parse_command_line(command(GetParam().words));
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(outcome));
    const auto& exit = std::get<CommandLineExit>(outcome);
    EXPECT_EQ(exit.status, GetParam().status);
    // The status decides which stream is used: zero means the text is in `out` and `err` is empty,
    // anything else the reverse. An error must also carry the usage line besides the text the case
    // names.
    if (exit.status == 0) {
        EXPECT_EQ(exit.err, "");
        EXPECT_NE(exit.out.find(GetParam().mentions), std::string::npos) << exit.out;
    } else {
        EXPECT_EQ(exit.out, "");
        EXPECT_NE(exit.err.find(GetParam().mentions), std::string::npos) << exit.err;
        EXPECT_NE(exit.err.find("Usage: quillmarsh-api-server [OPTIONS]"), std::string::npos) << exit.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, EndsTheProcess,
    testing::Values(ExitCase{"ShortHelp", {"-h"}, 0, "Usage: quillmarsh-api-server [OPTIONS]"},
                    ExitCase{"LongHelpAmongOthers", {"-d", "--help"}, 0, "Usage: quillmarsh-api-server [OPTIONS]"},
                    ExitCase{"ShortVersion", {"-V"}, 0, "quillmarsh 0.9.0\n"},
                    ExitCase{"VersionAmongOthers", {"-d", "--version", "-c", "a.toml"}, 0, "quillmarsh 0.9.0\n"},
                    ExitCase{"UnknownOption", {"--verbose"}, 2, "--verbose"},
                    ExitCase{"FlagTwice", {"-d", "--debug"}, 2, "--debug"},
                    ExitCase{"OnceTwice", {"--once", "--once"}, 2, "--once"},
                    ExitCase{"OptionTwice", {"-c", "a.toml", "--cfgfile", "b.toml"}, 2, "--cfgfile"},
                    ExitCase{"MissingCfgfileValue", {"-c"}, 2, "--cfgfile"},
                    ExitCase{"MissingBindValue", {"--bind"}, 2, "--bind"},
                    // An option where the value should be means the value is missing; the option
                    // after it is not swallowed as a file or an address.
                    ExitCase{"BindFollowedByAFlag", {"-b", "-d"}, 2, "--bind: missing value (\"-d\" is an option)"},
                    ExitCase{"CfgfileFollowedByAFlag", {"-c", "-d"}, 2, "--cfgfile: missing value"},
                    ExitCase{"CfgfileFollowedByALongFlag", {"--cfgfile", "--debug"}, 2, "--cfgfile: missing value"},
                    ExitCase{"BindFollowedByHelp", {"--bind", "--help"}, 2, "--bind: missing value"},
                    // An unknown option anywhere is an error, whatever else the line asks for.
                    ExitCase{"UnknownBeforeVersion", {"--bogus", "--version"}, 2, "--bogus"},
                    ExitCase{"UnknownAfterVersion", {"--version", "--bogus"}, 2, "--bogus"},
                    ExitCase{"UnknownBeforeHelp", {"--bogus", "-h"}, 2, "--bogus"},
                    ExitCase{"UnknownAfterShortVersion", {"-V", "-x"}, 2, "-x"},
                    ExitCase{"StrayPositionalWithVersion", {"--version", "serve"}, 2, "serve"},
                    ExitCase{"FlagWithValue", {"--debug=0"}, 2, "debug"},
                    ExitCase{"StrayPositional", {"serve"}, 2, "serve"},
                    ExitCase{"InvalidUtf8Value", {"-c", "bad\xff.toml"}, 2, "UTF-8"},
                    ExitCase{"TruncatedUtf8Option", {"--bind\xc3"}, 2, "UTF-8"}),
    [](const auto& info) { return info.param.name; });

// Looks for fragments, not the whole text, so column widths and line order may change without
// breaking this test.
TEST(CommandLineHelp, ListsEveryOptionWithValueNameAndHelpText)
{
    const auto outcome = parse_command_line(command({"--help"}));
    const auto& help = std::get<CommandLineExit>(outcome).out;
    for (const std::string row :
         {"-d,--debug", "Enable debug output", "--once", "Just run a single pass on the input", "-c,--cfgfile CFGFILE",
          "Use a non-standard config file", "-b,--bind BIND", "Custom ip:port to bind to", "--dumpconfig",
          "Dump the config and exit", "-h,--help", "-V,--version"})
        EXPECT_NE(help.find(row), std::string::npos) << row << " missing from\n" << help;
}

TEST(CommandLineVersion, IsTheVersionLineAlone)
{
    // Compared as a whole, unlike the ShortVersion case above, which would accept further text
    // around the version line.
    const auto outcome = parse_command_line(command({"--version"}));
    EXPECT_EQ(std::get<CommandLineExit>(outcome).out, "quillmarsh 0.9.0\n");
}

// ARGS itself, seen from outside: the probe reads it and prints the fields, unless the parse ends it.
struct ProbeCase {
    std::string name;
    Words words;
    std::map<std::string, std::string> env;
    int status;
    std::string out;  // the whole standard output
    bool error_printed;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class ArgsInAProcess : public testing::TestWithParam<ProbeCase> {};

TEST_P(ArgsInAProcess, EndsOrPrintsTheFields)
{
    // QM_UTIL_PROBE is the path of the program to start, so it has to be the first word; the
    // case's words follow as its arguments.
    Words argv{QM_UTIL_PROBE};
    argv.insert(argv.end(), GetParam().words.begin(), GetParam().words.end());
    const auto result = qm_test::run_child(argv, GetParam().env);
    EXPECT_EQ(result.exit_status, GetParam().status) << result.err;
    EXPECT_EQ(result.out, GetParam().out);
    if (GetParam().error_printed) {
        // One reader printed the error with the usage line, once.
        const auto usage = result.err.find("Usage: qm_util_probe [OPTIONS]");
        ASSERT_NE(usage, std::string::npos) << result.err;
        // The search starts one past the first hit, so it finds a second usage line if two threads
        // each reported the error.
        EXPECT_EQ(result.err.find("Usage:", usage + 1), std::string::npos) << result.err;
    } else {
        EXPECT_EQ(result.err, "");
    }
}

const std::string no_fields = "";
const std::string version_line = "quillmarsh 0.9.0\n";
// Switches the probe to its threaded mode through the environment, which leaves the command line
// free for the words under test.
const std::map<std::string, std::string> threads{{"QM_PROBE_MODE", "threads"}};

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ArgsInAProcess,
    testing::Values(ProbeCase{"Fields",
                              {"-d", "-c", "f.toml", "-b", "1.2.3.4:5"},
                              {},
                              0,
                              "debug=1 once=0 cfgfile=f.toml bind=1.2.3.4:5 dumpconfig=0\n",
                              false},
                    ProbeCase{"FromProcCmdline",
                              {"--once", "--cfgfile", "p.toml", "--dumpconfig"},
                              {{"QM_PROBE_ARGS_FROM", "proc"}},
                              0,
                              "debug=0 once=1 cfgfile=p.toml bind=<none> dumpconfig=1\n",
                              false},
                    ProbeCase{"Version", {"--version"}, {}, 0, version_line, false},
                    ProbeCase{"UnknownOption", {"--bogus"}, {}, 2, no_fields, true},
                    ProbeCase{"UnknownOptionBesideVersion", {"--bogus", "--version"}, {}, 2, no_fields, true},
                    ProbeCase{"FlagWhereTheBindValueShouldBe", {"-b", "-d"}, {}, 2, no_fields, true},
                    ProbeCase{"FromProcCmdlineError", {"stray"}, {{"QM_PROBE_ARGS_FROM", "proc"}}, 2, no_fields, true},
                    ProbeCase{"ThreadsRaceToVersion", {"-V"}, threads, 0, version_line, false},
                    ProbeCase{"ThreadsRaceToError", {"-c"}, threads, 2, no_fields, true},
                    ProbeCase{"ThreadsShareOneParse",
                              {"-b", "[::1]:80"},
                              threads,
                              0,
                              "debug=0 once=0 cfgfile=<none> bind=[::1]:80 dumpconfig=0\n",
                              false}),
    [](const auto& info) { return info.param.name; });

TEST(ArgsInAProcess, HelpGoesToStandardOutput)
{
    const auto result = qm_test::run_child({QM_UTIL_PROBE, "-h"});
    EXPECT_EQ(result.exit_status, 0);
    // Requiring the usage line at the very start also proves that nothing was printed before it.
    EXPECT_TRUE(result.out.starts_with("Usage: qm_util_probe [OPTIONS]")) << result.out;
    EXPECT_NE(result.out.find("Custom ip:port to bind to"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace quillmarsh::util
