// The URL parser against Node's WHATWG URL class: whatwg_url/expectations.tsv holds what Node makes
// of every input of the table (scripts/url-expectations.sh regenerates it), and each input must give
// the same accept/refuse decision, parts and serialisation here.

#include "quillmarsh/util/whatwg_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quillmarsh::util {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Where Node 20 (ada 2.9) departs from the standard, the standard's outcome: its serialisation, or
// nothing where it refuses the input.
// - A ".." that empties a non-special path leaves one empty segment, as the path state appends it
//   when ".." is not followed by "/" (Node does so for http, "http://h/.." giving "http://h/"), so
//   "sc://h/.." is "sc://h/"; Node drops the segment.
// - UTS #46 refuses an "xn--" label whose punycode decodes to ASCII only ("xn--ab-" is "ab");
//   Node keeps it.
// - With CheckBidi, every label of a domain that holds right-to-left text must pass the bidi rule
//   (RFC 5893): begin with a letter (L, R or AL), no R in a left-to-right label, no European and
//   Arabic-Indic digits together. Node lets these through.
const std::map<std::string, std::optional<std::string>> node_departures = {
    {"sc://h/..", "sc://h/"},
    {"sc://h/%2e%2e", "sc://h/"},
    {"http://xn--ab-/", std::nullopt},
    {"http://xn--abc-/", std::nullopt},
    {"http://a\u05D0/", std::nullopt},        // "aא": R in a left-to-right label
    {"http://1\u05D0/", std::nullopt},        // "1א": begins with a digit
    {"http://\u05D0.1a/", std::nullopt},      // "א.1a": the second label begins with a digit
    {"http://\u0661.\u06F1/", std::nullopt},  // "١.۱": labels that begin with digits
};

std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'x':
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
                break;
            default: out += text[i]; break;
        }
    }
    return out;
}

std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(unescape(std::string_view(line).substr(start, tab - start)));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

struct Expectation {
    std::string input;
    std::optional<std::vector<std::string>> parts;  // absent: Node refuses the input
};

std::vector<Expectation> read_expectations()
{
    std::ifstream file(QM_URL_EXPECTATIONS);
    std::vector<Expectation> table;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with('#'))
            continue;
        auto fields = split_tabs(line);
        Expectation expectation{fields.front(), std::nullopt};
        if (fields.size() == 10)
            expectation.parts.emplace(fields.begin() + 1, fields.end());
        table.push_back(std::move(expectation));
    }
    return table;
}

std::vector<std::string> parts_of(const Url& url)
{
    return {url.href(),      url.protocol(), url.username, url.password, url.hostname(),
            url.port_text(), url.pathname(), url.search(), url.hash()};
}

std::string describe(const std::optional<std::vector<std::string>>& parts)
{
    if (!parts)
        return "refused";
    std::string out;
    for (const auto& part : *parts)
        out += "[" + part + "]";
    return out;
}

TEST(WhatwgUrl, AgreesWithNodeOnTheWholeTable)
{
    const auto table = read_expectations();
    ASSERT_GT(table.size(), 1000u) << "expectations file missing or short: " << QM_URL_EXPECTATIONS;
    std::vector<std::string> differences;
    for (const auto& [input, expected] : table) {
        std::string why;
        const auto url = parse_url(input, &why);
        if (const auto departure = node_departures.find(input); departure != node_departures.end()) {
            EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, departure->second) << input;
            continue;
        }
        const auto actual = url ? std::optional(parts_of(*url)) : std::nullopt;
        if (actual != expected) {
            differences.push_back(input + "\n    node: " + describe(expected) + "\n    ours: " + describe(actual)
                                  + (url ? "" : " (" + why + ")"));
        }
    }
    std::ostringstream report;
    for (const auto& difference : differences)
        report << difference << "\n";
    EXPECT_THAT(differences, IsEmpty()) << report.str();
}

TEST(WhatwgUrl, RefusalsSayWhyWithoutQuotingTheInput)
{
    const char* const refused[] = {
        "redis://:hunter2@127.0.0.1:99999/0",
        "redis://u:hunter2@/0",
        "http://u:hunter2@999.1.1.1/",
        "http://u:hunter2@[::1/",
        "hunter2",
        "http://u:hunter2@h:80x/",
        "http://u:hunter2@a\u200Db/",
        "http://hunter2.xn--a/",
        "http://hunter2.\u05D0a/",
        "http://u:hunter2@h%20st/",
        "sc://u:hunter2@h st/",
        "redis://:hunter2\xff@h/",
    };
    for (const char* input : refused) {
        std::string why;
        EXPECT_FALSE(parse_url(input, &why).has_value()) << input;
        EXPECT_THAT(why, Not(IsEmpty())) << input;
        EXPECT_THAT(why, Not(HasSubstr("hunter2"))) << input;
    }
}

TEST(WhatwgUrl, InternationalHostRefusalsNameTheirCause)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://xn--a/", "punycode"},
        {"http://xn--1ug/", "joiner"},  // decodes to a lone joiner
        {"http://\u05D0a/", "bidi"},
        {"http://a\u200Db/", "joiner"},
        {"http://\u0301a/", "combining mark"},
        {"http://\u2488/", "no domain name may hold"},  // disallowed in UTS #46
        {"http://%ff/", "no domain name may hold"},     // not UTF-8 once decoded
        {"http://\u00AD/", "empty"},                    // maps to nothing
        {"http://a\uFF05b/", "no domain may hold"},     // maps to "%"
    };
    for (const auto& [input, cause] : cases) {
        std::string why;
        EXPECT_FALSE(parse_url(input, &why).has_value()) << input;
        EXPECT_THAT(why, HasSubstr(cause)) << input;
    }
}

// A text parsed again, right after or once several others came between, gives what it gave the
// first time: accepted with the same parts, or refused for the same reason.
TEST(WhatwgUrl, ATextParsedAgainGivesTheSameAnswer)
{
    const char* const inputs[] = {
        "redis://127.0.0.1:6379/",
        "redis://:pw@10.0.0.1:6380/2",
        "http://u:hunter2@[::1/",
        "unix:///run/redis.sock",
        "",
        "redis://REDIS.example:7000",
        "http://\u05D0a/",
        "redis+unix:///tmp/r.sock?db=3",
    };
    std::vector<std::pair<std::optional<std::vector<std::string>>, std::string>> first;
    for (const char* input : inputs) {
        std::string why;
        const auto url = parse_url(input, &why);
        first.emplace_back(url ? std::optional(parts_of(*url)) : std::nullopt, why);
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < std::size(inputs); ++i) {
            for (int again = 0; again < 2; ++again) {
                std::string why;
                const auto url = parse_url(inputs[i], &why);
                EXPECT_EQ(url ? std::optional(parts_of(*url)) : std::nullopt, first[i].first) << inputs[i];
                EXPECT_EQ(why, first[i].second) << inputs[i];
            }
        }
    }
}

TEST(WhatwgUrl, PercentDecodingKeepsWhatIsNoEscape)
{
    EXPECT_EQ(percent_decode("p%40ss"), "p@ss");
    EXPECT_EQ(percent_decode("%41%zz%4%"), "A%zz%4%");
    EXPECT_EQ(percent_decode("%c3%A9"), "\xc3\xa9");
    EXPECT_EQ(percent_decode("100%"), "100%");
}

}  // namespace
}  // namespace quillmarsh::util
