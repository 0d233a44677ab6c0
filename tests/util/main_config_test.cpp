#include "quillmarsh/util/args.hpp"
#include "quillmarsh/util/config_source.hpp"
#include "quillmarsh/util/main_config.hpp"
#include "support/config_file.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

namespace quillmarsh::util {
namespace {

using qm_test::ConfigFile;

// The keys without defaults that a usable file must hold. Written as dotted keys at the top so that
// a case can add keys of the same tables in front of it the same way (TOML forbids a second [table]).
const std::string usable_without_api = R"(
http_access_controller.upstream_url = "http://127.0.0.1:8080/"
quillmarsh.enabled_targets = ["nginx"]
quillmarsh.input_file = "/var/log/nginx/access.log"
)";
// The api key stands apart so that a case can leave the section out or give its own value; TOML
// does not allow the same key twice.
const std::string usable = usable_without_api + "api.upstream_url = \"redis://127.0.0.1:6379/0\"\n";

// `keys` are top-level lines, dotted keys included, put in front of `file`.
std::string with(const std::string& keys, const std::string& file = usable) { return keys + "\n" + file; }

// After a build either `record` or `error` is filled, while `out` is kept in both cases.
struct Built {
    std::optional<MainConfig> record;
    std::string error;
    std::string out;  // what the build printed
};

Built build(const std::string& toml, const Args& args = {})
{
    const auto file = ConfigFile::with_text(toml);
    // Loading happens outside the try block on purpose: a ConfigError from text that is not valid
    // TOML leaves this function and fails the test, so a typo in a case cannot pass for the build
    // failure it expects.
    const auto config = load_layered_config(file.path());
    std::ostringstream out;
    Built built;
    try {
        built.record = MainConfig::build(config, args, out);
    } catch (const ConfigError& error) {
        built.error = error.what();
    }
    // Taken after the catch, so lines printed before a failure are kept and can be checked.
    built.out = out.str();
    return built;
}

// For tests that expect success. ASSERT macros need a function that returns void, so a failure is
// recorded with ADD_FAILURE and an empty record is handed back to the caller.
MainConfig build_ok(const std::string& toml, const Args& args = {})
{
    auto built = build(toml, args);
    if (!built.record)
        ADD_FAILURE() << built.error;
    return built.record.value_or(MainConfig{});
}

// The usable file sets four keys; everything else checked here is a default or stays unset.
// Settings without a default must be empty optionals and not zeros, so that "not configured" can
// be told from "configured as 0".
TEST(MainConfigBuild, FillsDefaultsFromAUsableFile)
{
    const auto built = build(usable);
    ASSERT_TRUE(built.record) << built.error;
    EXPECT_EQ(built.out, "");
    const auto& record = *built.record;
    EXPECT_FALSE(record.global_whitelist);
    EXPECT_FALSE(record.debug);
    EXPECT_FALSE(record.whilelist_useragent_substrings);

    ASSERT_TRUE(record.logpipe);
    EXPECT_EQ(record.logpipe->outpipe, "/var/run/logpipe.fifo");

    ASSERT_TRUE(record.http_access_controller);
    const auto& hac = *record.http_access_controller;
    EXPECT_EQ(hac.upstream_url.href(), "http://127.0.0.1:8080/");
    EXPECT_EQ(to_string(hac.bind), "127.0.0.1:1997");
    EXPECT_EQ(hac.neg_cache_ttl, 60u);
    EXPECT_EQ(hac.pos_cache_tti, 900u);
    EXPECT_EQ(hac.pos_cache_ttl, 3600u);
    EXPECT_EQ(hac.sla_millis, 30000u);
    EXPECT_EQ(hac.vhost_threshold, 100u);
    EXPECT_FALSE(hac.slow_req_millis);  // the default "slow_req_ms" is another key
    EXPECT_FALSE(hac.enable_classification_limits);
    // Tests presence, not value: a threshold that was set to 0 would also make this fail.
    EXPECT_FALSE(hac.class_min_vhost_count || hac.hit_threshold || hac.spam_req_pct_threshold);

    ASSERT_TRUE(record.quillmarsh);
    EXPECT_EQ(record.quillmarsh->enabled_targets, std::vector<std::string>{"nginx"});
    EXPECT_FALSE(record.quillmarsh->whitelist_networks);

    ASSERT_TRUE(record.api);
    EXPECT_EQ(record.api->upstream_url.href(), "redis://127.0.0.1:6379/0");
    EXPECT_FALSE(record.api->debug);
}

// The log reader's default pattern reads a log line into its six named fields. std::regex knows
// no named groups, so the test reads the names itself and turns each group into a plain one.
TEST(MainConfigBuild, TheDefaultInputPatternReadsALogLineIntoItsSixFields)
{
    const std::string pattern = build_ok(usable).quillmarsh->input_regex;
    // Matches the opening of a named group, such as "(?P<url>", and captures the name between the
    // angle brackets.
    const std::regex named_group(R"(\(\?P<([a-z_]+)>)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(pattern.begin(), pattern.end(), named_group); it != std::sregex_iterator();
         ++it) {
        names.push_back((*it)[1]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"client_ip", "url", "method", "vhost", "code", "useragent"}));

    // Replacing each opening with "(" keeps the order of the groups: "(?P<code>[0-9]+)" becomes
    // "([0-9]+)". Group n of the plain pattern therefore belongs to the nth name collected above.
    const std::regex plain(std::regex_replace(pattern, named_group, "("));
    std::smatch fields;
    // The raw string needs its own delimiter because the log line contains a closing bracket
    // followed by a quote, which would end an ordinary raw string early.
    const std::string line = R"line(203.0.113.7 "/index.html?q=a b" GET www.example-1.org 200 "curl/8.5 (x86_64)")line";
    // regex_match has to cover the whole line, so text left over at either end would fail.
    // fields[0] is the complete match, and the six fields start at index 1.
    ASSERT_TRUE(std::regex_match(line, fields, plain)) << pattern;
    EXPECT_EQ(fields[1], "203.0.113.7");
    EXPECT_EQ(fields[2], "/index.html?q=a b");
    EXPECT_EQ(fields[3], "GET");
    EXPECT_EQ(fields[4], "www.example-1.org");
    EXPECT_EQ(fields[5], "200");
    EXPECT_EQ(fields[6], "curl/8.5 (x86_64)");
    // Its dots are not escaped: any character separates the address's parts.
    EXPECT_TRUE(std::regex_match(R"(203x0x113x7 "/" GET h 200 "a")", plain));
    EXPECT_FALSE(std::regex_match(R"(203.0.113.7 "/" get h 200 "a")", plain));  // a method in capitals
}

// The api section may be missing altogether; the other three records are still built.
TEST(MainConfigBuild, WithoutAnApiSectionHasNoApiRecord)
{
    const auto record = build_ok(usable_without_api);
    EXPECT_FALSE(record.api);
    EXPECT_TRUE(record.logpipe && record.http_access_controller && record.quillmarsh);
}

// Each case breaks one thing (or two, to show which is reported first).
struct FailureCase {
    std::string name;
    std::string toml;
    std::string message;  // the whole message, or text it must contain
    // True compares the complete message; false looks for `message` inside it, for errors whose
    // full wording is not fixed here.
    bool exact = true;
    // Two cases put this word into a URL as its password, so an error that quoted the URL would be
    // caught. The check runs for the other cases too.
    std::string absent = "secret";  // never in the message
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class MainConfigFailure : public testing::TestWithParam<FailureCase> {};

// Reads happen in a fixed order and the first failure ends the build, so a case with two broken
// values shows which of them comes first.
TEST_P(MainConfigFailure, ReportsTheFirstFailingRead)
{
    const auto built = build(GetParam().toml);
    ASSERT_FALSE(built.record);
    if (GetParam().exact)
        EXPECT_EQ(built.error, GetParam().message);
    else
        EXPECT_NE(built.error.find(GetParam().message), std::string::npos) << built.error;
    EXPECT_EQ(built.error.find(GetParam().absent), std::string::npos) << built.error;
}

// Compared letter for letter, spelling included, so a change of the message's wording has to be
// made here as well.
const char* bad_hac_url = "Count not parse http_access_controller.upstream_url into a URL";
const char* bad_network = "Was unable to convert whitelist_networks entry into an IpNet";

INSTANTIATE_TEST_SUITE_P(
    MainConfig, MainConfigFailure,
    testing::Values(
        FailureCase{"MissingAccessControllerUrl", "[quillmarsh]\nenabled_targets = []\ninput_file = \"f\"\n",
                    "http_access_controller.upstream_url", false},
        FailureCase{"AccessControllerUrlNotText", "[http_access_controller]\nupstream_url = [\"x\"]\n",
                    "http_access_controller.upstream_url", false},
        FailureCase{"AccessControllerUrlNoUrl", "[http_access_controller]\nupstream_url = \"not a url\"\n",
                    bad_hac_url},
        FailureCase{"AccessControllerUrlBadPort",
                    "[http_access_controller]\nupstream_url = \"http://u:secret@h:65536/\"\n", bad_hac_url},
        FailureCase{"AccessControllerUrlEmptyHost", "[http_access_controller]\nupstream_url = \"http://\"\n",
                    bad_hac_url},
        FailureCase{"AccessControllerUrlBadIpv4", "[http_access_controller]\nupstream_url = \"http://999.1.1.1/\"\n",
                    bad_hac_url},
        FailureCase{"UrlReportedBeforeWhitelist",
                    "whitelist_networks = [\"bad\"]\n[http_access_controller]\nupstream_url = \"::\"\n", bad_hac_url},
        FailureCase{"WhitelistEntryWithoutPrefix", with("whitelist_networks = [\"10.0.0.1\"]\n"), bad_network},
        FailureCase{"OutpipeNotText", with("logpipe.outpipe = [\"a\"]"), "logpipe.outpipe", false},
        FailureCase{"NegCacheTtlBeyond32Bits", with("http_access_controller.neg_cache_ttl = 5000000000"),
                    "does not fit in 32 bits", false},
        FailureCase{"PosCacheTtiNegative", with("http_access_controller.pos_cache_tti = -1"),
                    "http_access_controller.pos_cache_tti", false},
        FailureCase{"TtlReportedBeforeTargets",
                    "[http_access_controller]\nupstream_url = \"http://h/\"\npos_cache_ttl = \"long\"\n",
                    "http_access_controller.pos_cache_ttl", false},
        FailureCase{"QuillmarshWhitelistEntry",
                    "[http_access_controller]\nupstream_url = \"http://h/\"\n[quillmarsh]\nwhitelist_networks = "
                    "[\"10.0.0.0/8\", \"fd00::\"]\n",
                    bad_network},
        FailureCase{"MissingEnabledTargets", "[http_access_controller]\nupstream_url = \"http://h/\"\n",
                    "quillmarsh.enabled_targets", false},
        FailureCase{"EnabledTargetsSingleText",
                    "[http_access_controller]\nupstream_url = \"http://h/\"\n[quillmarsh]\nenabled_targets = \"x\"\n",
                    "quillmarsh.enabled_targets", false},
        FailureCase{"MissingInputFile",
                    "[http_access_controller]\nupstream_url = \"http://h/\"\n[quillmarsh]\nenabled_targets = []\n",
                    "quillmarsh.input_file", false},
        FailureCase{"InputRegexNotText", with("quillmarsh.input_regex = {}", usable_without_api),
                    "quillmarsh.input_regex", false},
        FailureCase{"MissingApiUrl", with("api.debug = true", usable_without_api), "api.upstream_url", false},
        FailureCase{"ApiUrlNoUrlKeepsItsPasswordOut",
                    with("api.upstream_url = \"redis://:secret@127.0.0.1:99999\"", usable_without_api),
                    "Could not parse api.upstream_url into a URL", false}),
    [](const auto& info) { return info.param.name; });

// A bad address from the command line stops the build, while one from the file gives way to the
// fallback, as the next test shows.
TEST(MainConfigBuild, CommandLineBindThatIsNoAddressFailsTheBuild)
{
    Args args;
    args.bind = "localhost:80";
    const auto built = build(usable, args);
    ASSERT_FALSE(built.record);
    EXPECT_NE(built.error.find("invalid socket address \"localhost:80\""), std::string::npos) << built.error;
}

TEST(MainConfigBuild, BindComesFromTheCommandLineThenTheFileThenTheFallback)
{
    Args from_command_line;
    from_command_line.bind = "[::1]:8080";
    const struct {
        std::string toml;
        Args args;
        std::string bind;
    } cases[] = {
        {with("http_access_controller.bind = \"10.1.2.3:80\""), {}, "10.1.2.3:80"},
        {with("http_access_controller.bind = \"10.1.2.3:80\""), from_command_line, "[::1]:8080"},
        {with("http_access_controller.bind = \"nowhere\""), {}, "127.0.0.1:1997"},
        {with("http_access_controller.bind = 80"), {}, "127.0.0.1:1997"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        const auto record = build_ok(c.toml, c.args);
        ASSERT_TRUE(record.http_access_controller);
        EXPECT_EQ(to_string(record.http_access_controller->bind), c.bind);
    }
}

TEST(MainConfigBuild, GlobalWhitelistPrintsOneLinePerEntryOnEveryBuild)
{
    // The lines must appear in the order of the list, as must the parsed networks in the record.
    const auto both = build(with("whitelist_networks = [\"10.0.0.0/8\", \"fd00::/8\"]\n"));
    ASSERT_TRUE(both.record) << both.error;
    EXPECT_EQ(both.out, "Adding 10.0.0.0/8 to global whitelist\nAdding fd00::/8 to global whitelist\n");
    ASSERT_TRUE(both.record->global_whitelist);
    ASSERT_EQ(both.record->global_whitelist->size(), 2u);
    EXPECT_EQ(to_string(both.record->global_whitelist->at(0)), "10.0.0.0/8");
    EXPECT_EQ(to_string(both.record->global_whitelist->at(1)), "fd00::/8");

    // The line of a bad entry is printed before the build fails on it; later entries are not.
    const auto bad = build(with("whitelist_networks = [\"10.0.0.0/8\", \"10.0.0.1\", \"fd00::/8\"]\n"));
    EXPECT_EQ(bad.error, bad_network);
    EXPECT_EQ(bad.out, "Adding 10.0.0.0/8 to global whitelist\nAdding 10.0.0.1 to global whitelist\n");

    // An empty list and a single text in place of a list both count as no whitelist: the optional
    // stays empty, nothing is printed and the build succeeds. A caller therefore never meets a
    // whitelist with no entries in these cases.
    for (const auto* empty : {"whitelist_networks = []\n", "whitelist_networks = \"10.0.0.0/8\"\n"}) {
        const auto none = build(with(empty));
        ASSERT_TRUE(none.record) << none.error;
        EXPECT_FALSE(none.record->global_whitelist) << empty;
        EXPECT_EQ(none.out, "") << empty;
    }
}

// The section's own list is kept apart from the global one: it fills the quillmarsh record, leaves
// global_whitelist empty and adds no output lines.
TEST(MainConfigBuild, QuillmarshWhitelistPrintsNothing)
{
    const auto built = build(with("quillmarsh.whitelist_networks = [\"192.168.0.0/16\"]"));
    ASSERT_TRUE(built.record) << built.error;
    EXPECT_EQ(built.out, "");
    ASSERT_TRUE(built.record->quillmarsh->whitelist_networks);
    EXPECT_EQ(built.record->quillmarsh->whitelist_networks->size(), 1u);
    EXPECT_FALSE(built.record->global_whitelist);
}

TEST(MainConfigBuild, CommandLineDebugWinsEverywhereButApi)
{
    const struct {
        std::string toml;
        // Whether --debug was given. It overrides even an explicit "no" in the file, as the last
        // case shows.
        bool command_line;
        // The expected flag in each record. The logpipe record follows
        // http_access_controller.debug and not logpipe.debug: the fourth case turns on both
        // logpipe and hac, while the fifth sets logpipe.debug and leaves logpipe off. A top-level
        // debug reaches the main record alone, and api listens only to api.debug.
        bool main, logpipe, hac, qm, api;
    } cases[] = {
        {usable, false, false, false, false, false, false},
        {usable, true, true, true, true, true, false},
        {"debug = true\n" + usable, false, true, false, false, false, false},
        {with("http_access_controller.debug = true"), false, false, true, true, false, false},
        {with("logpipe.debug = true\nquillmarsh.debug = \"on\"\napi.debug = 1"), false, false, false, false, true,
         true},
        {with("debug = \"no\"\napi.debug = false"), true, true, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        Args args;
        args.debug = c.command_line;
        const auto record = build_ok(c.toml, args);
        ASSERT_TRUE(record.logpipe && record.http_access_controller && record.quillmarsh && record.api);
        EXPECT_EQ(record.debug, c.main);
        EXPECT_EQ(record.logpipe->debug, c.logpipe);
        EXPECT_EQ(record.http_access_controller->debug, c.hac);
        EXPECT_EQ(record.quillmarsh->debug, c.qm);
        EXPECT_EQ(record.api->debug, c.api);
    }
}

// Optional settings that cannot be read do not stop the build, unlike the required ones and the
// cache times in the failure cases above. They end as their fallback or as unset, depending on the
// setting.
TEST(MainConfigBuild, AbsorbsBadOptionalValues)
{
    const auto record = build_ok(with(R"(
        http_access_controller.sla_millis = "fast"
        http_access_controller.class_min_vhost_count = "many"
        http_access_controller.hit_threshold = 2.5
        http_access_controller.vhost_threshold = -1
        http_access_controller.enable_classification_limits = "yes"
        http_access_controller.slow_req_millis = "+250"
        http_access_controller.spam_req_pct_threshold = 15
        http_access_controller.dynamic_req_pct_threshold = "15%"
        http_access_controller.malicious_req_pct_threshold = 1.5
    )"));
    const auto& hac = *record.http_access_controller;
    // "fast" is no number, so the fallback of 30000 applies.
    EXPECT_EQ(hac.sla_millis, 30000u);
    EXPECT_FALSE(hac.class_min_vhost_count);
    // Follows the rounding of typed reads: 2.5 becomes 3.
    EXPECT_EQ(hac.hit_threshold, 3u);
    // The file's -1 has replaced the default of 100 in the merged configuration, so a failed read
    // leaves nothing to fall back on and the setting is unset.
    EXPECT_FALSE(hac.vhost_threshold);
    EXPECT_TRUE(hac.enable_classification_limits);
    EXPECT_EQ(hac.slow_req_millis, 250u);
    // An exact comparison works because 15.0 / 100 rounds to the same double as the literal 0.15.
    EXPECT_EQ(hac.spam_req_pct_threshold, 0.15);
    EXPECT_EQ(hac.dynamic_req_pct_threshold, 0.15);
    EXPECT_FALSE(hac.malicious_req_pct_threshold);
}

TEST(MainConfigBuild, PercentThresholdsFromEveryKindOfValue)
{
    const struct {
        // Pasted into the file as TOML source, so the quotes inside it decide whether the value
        // arrives as text or as a number.
        std::string value;
        std::optional<double> expected;
    } cases[] = {{"0.15", 0.15},    {"15", 0.15},          {"15.0", 0.15},         {"\"15%\"", 0.15},
                 {"\".15\"", 0.15}, {"1.5", std::nullopt}, {"12.5", std::nullopt}, {"true", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto record = build_ok(with("http_access_controller.spam_req_pct_threshold = " + c.value));
        EXPECT_EQ(record.http_access_controller->spam_req_pct_threshold, c.expected);
    }
}

// At the top level the key that counts is spelled "whilelist_useragent_substrings"; the list under
// "whitelist_useragent_substrings", holding "wget", is ignored there. Inside the quillmarsh
// section the second spelling is the one read. Existing files depend on these exact keys, so
// renaming one would silently drop its list.
TEST(MainConfigBuild, UserAgentListsAreReadUnderTheirOwnSpellings)
{
    const auto record = build_ok(with(R"(
        whilelist_useragent_substrings = ["curl"]
        whitelist_useragent_substrings = ["wget"]
        quillmarsh.whitelist_useragent_substrings = ["bot"]
        quillmarsh.spammer_substrings = ["casino"]
        quillmarsh.dynamic_file_extensions = ["php"]
        quillmarsh.malicious_file_list = ["wp-login.php"]
    )"));
    EXPECT_EQ(record.whilelist_useragent_substrings, std::vector<std::string>{"curl"});
    const auto& qm = *record.quillmarsh;
    EXPECT_EQ(qm.whitelist_useragent_substrings, std::vector<std::string>{"bot"});
    EXPECT_EQ(qm.spammer_substrings, std::vector<std::string>{"casino"});
    EXPECT_EQ(qm.dynamic_file_extensions, std::vector<std::string>{"php"});
    EXPECT_EQ(qm.malicious_file_list, std::vector<std::string>{"wp-login.php"});
}

// A section given as text or a number counts as switched off and is no error. The base is the file
// without api keys, because TOML would reject "api = 1" next to "api.upstream_url".
TEST(MainConfigBuild, SectionsThatAreNoTablesAreAbsent)
{
    const auto record = build_ok("logpipe = \"off\"\napi = 1\n" + usable_without_api);
    EXPECT_FALSE(record.logpipe);
    EXPECT_FALSE(record.api);
    EXPECT_TRUE(record.http_access_controller);
}

TEST(MainConfigBuild, UrlsKeepTheirParsedForm)
{
    const auto record = build_ok(R"(
        [http_access_controller]
        upstream_url = "HTTP://example.org:8080/a/b?q=1"
        [quillmarsh]
        enabled_targets = []
        input_file = "f"
        [api]
        upstream_url = "redis://:pa%40ss@127.0.0.1:6380/2"
    )");
    // The scheme was written in capitals and is stored in lower case.
    EXPECT_EQ(record.http_access_controller->upstream_url.scheme, "http");
    EXPECT_EQ(record.http_access_controller->upstream_url.port, 8080);
    EXPECT_EQ(record.api->upstream_url.host, "127.0.0.1");
    EXPECT_EQ(record.api->upstream_url.password, "pa%40ss");  // decoded only where it is used
    // The path keeps its leading slash; the number after it is not split off here.
    EXPECT_EQ(record.api->upstream_url.path, "/2");
}

// The same text is used for both upstream URLs, so each case also proves that the two settings are
// normalised alike.
TEST(MainConfigBuild, UrlsTakeTheNormalisedFormOfTheirParse)
{
    const struct {
        // A doubled backslash leaves a TOML escape in the file: "\\t" reaches the TOML parser as
        // \t and becomes a real tab only there. Tabs, newlines and spaces around the URL are then
        // dropped, as is a tab inside it, while a space within the path turns into %20.
        const char* text;  // a TOML basic string
        // In the fifth case 0x7F is 127 and the last part of the address fills the remaining three
        // bytes, giving 127.0.0.1. Port 80 disappears because it is the default for http, and
        // "/./x/../y" shrinks to "/y". Host names lose their capitals before they are encoded, so
        // BÜCHER and bücher give the same result, and a name already in ASCII form stays as it is.
        const char* href;
    } cases[] = {
        {"redis://:p@ss@127.0.0.1:6379/0", "redis://:p%40ss@127.0.0.1:6379/0"},  // split at the last "@"
        {"  redis://127.0.0.1:6379/0\\t\\n", "redis://127.0.0.1:6379/0"},
        {"redis://127.0.\\t0.1:6379/0", "redis://127.0.0.1:6379/0"},
        {"http://example.com/a b", "http://example.com/a%20b"},
        {"HTTP://0x7F.1:80/./x/../y", "http://127.0.0.1/y"},
        // International host names go to their ASCII form.
        {"http://exämple.com/", "http://xn--exmple-cua.com/"},
        {"http://bücher.example/", "http://xn--bcher-kva.example/"},
        {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
        {"http://BÜCHER.example:8080/x", "http://xn--bcher-kva.example:8080/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        const auto record = build_ok("[http_access_controller]\nupstream_url = \"" + text
                                     + "\"\n[quillmarsh]\nenabled_targets = []\ninput_file = \"f\"\n"
                                       "[api]\nupstream_url = \""
                                     + text + "\"\n");
        EXPECT_EQ(record.http_access_controller->upstream_url.href(), c.href);
        EXPECT_EQ(record.api->upstream_url.href(), c.href);
    }
}

}  // namespace
}  // namespace quillmarsh::util
