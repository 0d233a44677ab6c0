// What the client prints for an answer: tables sorted by count, and JSON that reads back whole.

#include "json_output.hpp"
#include "report_table.hpp"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using quillmarsh::client::TableOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds protobuf answers by hand and passes them to the client's formatters, so no server is
// needed. Most reports come from one sample whose data covers the awkward cases: two URLs with
// equal counts, classes that stay at zero and a chosen number of virtual hosts. Table tests look
// for pieces of text and prove their order by checking that the positions found are ascending.
// JSON tests compare exact text or parse the output back into a message.
trafficstats::SingleClientResponse sample_report(const std::string& ip, int vhosts)
{
    trafficstats::SingleClientResponse report;
    report.set_ip(ip);
    // All five names are entered at 0 first, so spam, static and path stay in the map as zeros and
    // must be printed as such, not left out.
    for (const auto* name : {"dynamic", "malicious", "spam", "static", "path"}) {
        (*report.mutable_classes())[name] = 0;
    }
    (*report.mutable_classes())["malicious"] = 40;
    (*report.mutable_classes())["dynamic"] = 7;
    (*report.mutable_urls())["/b"] = 3;
    (*report.mutable_urls())["/a"] = 3;
    (*report.mutable_urls())["/wp-login.php"] = 90;
    (*report.mutable_urls())["/c"] = 1;
    (*report.mutable_user_agents())["curl/8.0"] = 2;
    for (int i = 0; i < vhosts; ++i) {
        report.add_vhosts("host" + std::to_string(i) + ".example");
    }
    return report;
}

// Position of each needle in the text, failing when one is missing.
std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& needles)
{
    std::vector<std::size_t> found;
    for (const auto& needle : needles) {
        // Each search starts at the beginning of the text, not after the previous hit, so a needle
        // must first occur at the place it stands for.
        const auto at = text.find(needle);
        // Not fatal: the loop goes on and stores npos, the largest value, so a missing needle with
        // a found one after it also breaks the ascending order callers check.
        EXPECT_NE(at, std::string::npos) << needle << " missing from:\n" << text;
        found.push_back(at);
    }
    return found;
}

TEST(ReportTable, CountsSortHighestFirstThenByText)
{
    const auto report = sample_report("192.0.2.1", 0);
    const auto sorted = quillmarsh::client::by_count(report.urls());
    // "/b" went in before "/a" with the same count of 3, and a protobuf map has no order of its
    // own, so only the tie rule by text can put "/a" first.
    const std::vector<quillmarsh::client::CountedText> expected{{"/wp-login.php", 90}, {"/a", 3}, {"/b", 3}, {"/c", 1}};
    EXPECT_EQ(sorted, expected);
}

TEST(ReportTable, ClientReportShowsEveryPart)
{
    const auto text = quillmarsh::client::format_client(sample_report("192.0.2.1", 2), TableOptions{});
    EXPECT_THAT(text, HasSubstr("Client 192.0.2.1\n"));
    EXPECT_THAT(text, HasSubstr("(2): host0.example, host1.example\n"));
    EXPECT_THAT(text, HasSubstr("Classes: dynamic 7, malicious 40, spam 0, static 0, path 0\n"));
    // The newline in "/a\n" ties the match to a URL at the end of its line, so "/a" inside a
    // longer text does not count.
    const auto order = positions(text, {"/wp-login.php", "/a\n", "/b\n", "/c\n", "User agents (1)", "curl/8.0"});
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << text;
}

TEST(ReportTable, EmptyReportSaysNone)
{
    // Only the address is set. A class map with no entries prints "none", unlike the sample's map,
    // which holds zeros.
    trafficstats::SingleClientResponse report;
    report.set_ip("198.51.100.9");
    const auto text = quillmarsh::client::format_client(report, TableOptions{});
    EXPECT_THAT(text, HasSubstr("last 300 s (0): none\n"));
    EXPECT_THAT(text, HasSubstr("Classes: none\n"));
    EXPECT_THAT(text, HasSubstr("URLs (0): none\n"));
    EXPECT_THAT(text, HasSubstr("User agents (0): none\n"));
}

TEST(ReportTable, RowsCutLongListsAndSayHowManyAreLeft)
{
    const auto report = sample_report("192.0.2.1", 0);
    // Sorted, the URLs are /wp-login.php, /a, /b, /c. Two rows show the first two and leave two,
    // hence "2 more" below.
    const auto cut = quillmarsh::client::format_client(report, TableOptions{.rows = 2});
    EXPECT_THAT(cut, HasSubstr("/a\n"));
    EXPECT_THAT(cut, Not(HasSubstr("/b\n")));
    EXPECT_THAT(cut, HasSubstr("2 more (--rows 0 shows all)"));
    // Zero means no limit, not no rows, so the line about what is left must vanish too.
    const auto all = quillmarsh::client::format_client(report, TableOptions{.rows = 0});
    EXPECT_THAT(all, HasSubstr("/c\n"));
    EXPECT_THAT(all, Not(HasSubstr("more")));
}

TEST(ReportTable, RankingKeepsTheServersOrderAndShowsWindowCounts)
{
    trafficstats::MultiClientResponse answer;
    *answer.add_clients() = sample_report("2001:db8::1", 5);
    *answer.add_clients() = sample_report("192.0.2.7", 2);
    const auto text = quillmarsh::client::format_ranking(answer, TableOptions{});
    const auto lines =
        positions(text, {"RANK  CLIENT", "WINDOW      HITS   DYNAMIC MALICIOUS      SPAM    STATIC      PATH\n",
                         "   1  2001:db8::1", "   2  192.0.2.7", "#1 Client 2001:db8::1", "#2 Client 192.0.2.7"});
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << text;
    // Rank, client, window (virtual hosts), hits (the classes summed), then dynamic, malicious,
    // spam, static, path.
    EXPECT_THAT(text, testing::ContainsRegex("1  2001:db8::1 +5 +47 +7 +40 +0 +0 +0\n"));
    EXPECT_THAT(text, testing::ContainsRegex("2  192.0.2.7   +2 +47 +7 +40"));
    EXPECT_EQ(quillmarsh::client::format_ranking({}, TableOptions{}), "No clients.\n");
}

TEST(ReportTable, BlockListsByHourWithTheirKind)
{
    // The kind is a number in the message, 1 for the 418 list and 0 for the 429 list, and is
    // printed as the code in brackets.
    trafficstats::BlockQueryResult answer;
    auto* hour_418 = answer.add_results();
    hour_418->set_block_type(1);
    hour_418->set_key("2024-03-05_08_418");
    (*hour_418->mutable_members())["192.0.2.1"] = 5;
    (*hour_418->mutable_members())["192.0.2.2"] = 50;
    auto* hour_429 = answer.add_results();
    hour_429->set_block_type(0);
    hour_429->set_key("2024-03-05_08_429");
    const auto text = quillmarsh::client::format_blocks(answer, TableOptions{});
    const auto order = positions(
        text, {"2024-03-05_08_418 [418] (2):", "192.0.2.2", "192.0.2.1", "2024-03-05_08_429 [429] (0): none"});
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << text;
    EXPECT_THAT(quillmarsh::client::format_blocks({}, TableOptions{}), HasSubstr("No block lists read"));
}

// A year of hours is 17,566 lists, nearly all empty: each run of them is one line, in its place.
TEST(ReportTable, RunsOfEmptyBlockListsFoldIntoOneLine)
{
    trafficstats::BlockQueryResult answer;
    const auto add = [&answer](const std::string& key, int members) {
        auto* result = answer.add_results();
        // The kind follows from the key's ending, so key and kind cannot disagree in the rows
        // below.
        result->set_block_type(key.ends_with("_418") ? 1 : 0);
        result->set_key(key);
        for (int i = 0; i < members; ++i) {
            (*result->mutable_members())["192.0.2." + std::to_string(i)] = 1;
        }
    };
    add("2024-03-05_08_418", 1);
    add("2024-03-05_08_429", 0);
    add("2024-03-05_07_418", 0);
    add("2024-03-05_07_429", 0);
    add("2024-03-05_06_418", 2);
    add("2024-03-05_06_429", 0);
    const auto text = quillmarsh::client::format_blocks(answer, TableOptions{});
    // The second to fourth lists are empty and fold into one line naming the first and last key,
    // across the change of hour. The list with two members ends that run, and the single empty
    // list after it keeps the normal "none" form.
    const auto order =
        positions(text, {"2024-03-05_08_418 [418] (1):", "2024-03-05_08_429 to 2024-03-05_07_429: 3 lists, all empty\n",
                         "2024-03-05_06_418 [418] (2):", "2024-03-05_06_429 [429] (0): none\n"});
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << text;
    // This key lies in the middle of the run, so it must not get a line of its own.
    EXPECT_THAT(text, Not(HasSubstr("2024-03-05_07_418 [")));
    // JSON keeps every list.
    EXPECT_THAT(quillmarsh::client::to_json(answer), HasSubstr("\"key\":\"2024-03-05_07_418\",\"members\":{}"));
}

// Texts from logs can hold anything: quotes, backslashes, control characters, non-ASCII.
TEST(JsonOutput, AwkwardTextsReadBackUnchanged)
{
    trafficstats::MultiClientResponse answer;
    auto report = sample_report("2001:db8::1", 1);
    (*report.mutable_user_agents())["say \"hi\"\\ \n\t\x01 \xc3\xa9\xe2\x82\xac </script>"] = 18446744073709551615u;
    (*report.mutable_urls())[""] = 0;
    *answer.add_clients() = report;
    answer.add_clients();  // an empty report is still one element

    const auto json = quillmarsh::client::to_json(answer);
    // The user agent holds a real newline, which must come out escaped for the answer to stay on
    // one line.
    EXPECT_EQ(json.find('\n'), std::string::npos) << "one line per answer";
    EXPECT_THAT(json, HasSubstr("\"user_agents\""));
    // The JSON form of protobuf writes 64-bit integers as quoted strings, since many readers hold
    // numbers as doubles and would round the largest value.
    EXPECT_THAT(json, HasSubstr("\"18446744073709551615\""));

    trafficstats::MultiClientResponse read_back;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &read_back).ok()) << json;
    // Comparing messages instead of text leaves the order of map entries out of it.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(read_back, answer)) << json;
}

TEST(JsonOutput, DefaultsArePrintedSoScriptsFindEveryField)
{
    trafficstats::BlockQueryResult answer;
    auto* result = answer.add_results();
    result->set_key("2024-03-05_08_429");
    // block_type was never set and members is empty, yet both must appear; protobuf's JSON printer
    // leaves such fields out unless told otherwise.
    EXPECT_EQ(quillmarsh::client::to_json(answer),
              R"({"results":[{"block_type":0,"key":"2024-03-05_08_429","members":{}}]})");
    EXPECT_EQ(quillmarsh::client::to_json(trafficstats::SingleClientResponse{}),
              R"({"ip":"","classes":{},"urls":{},"vhosts":[],"user_agents":{}})");
}

}  // namespace
