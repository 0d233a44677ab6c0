// Every quillmarsh-api-client line the README shows, run against a server over the data that
// scripts/run-local.sh seeds (the seeder's defaults, seed 1): each answers, and its output has the
// shape the README prints under it. Counts, addresses and list lengths change from minute to
// minute; the kinds of line and their order do not.

#include "redis_pipeline.hpp"
#include "seed_target.hpp"
#include "support/child_process.hpp"
#include "support/config_file.hpp"
#include "support/redis_server.hpp"
#include "traffic_seeder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string prompt = "    $ quillmarsh-api-client ";
const std::string indent = "    ";
// A README sample that stops before the output does ends with this line.
const std::string cut = "[...]";

struct Example {
    std::vector<std::string> args;
    std::vector<std::string> output;  // as the README prints it, without the indentation
};

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A command's sample runs to the next command or the end of its code block (the first line
// neither blank nor indented); blank lines at its end belong to no output.
std::vector<Example> readme_examples()
{
    std::ifstream in(QM_SOURCE_DIR "/README.md");
    std::ostringstream text;
    text << in.rdbuf();
    const auto lines = lines_of(text.str());
    std::vector<Example> examples;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with(prompt)) {
            continue;
        }
        Example example{words(lines[i].substr(prompt.size())), {}};
        for (auto j = i + 1; j < lines.size() && !lines[j].starts_with(prompt); ++j) {
            if (!lines[j].empty() && !lines[j].starts_with(indent)) {
                break;
            }
            example.output.push_back(lines[j].empty() ? "" : lines[j].substr(indent.size()));
        }
        while (!example.output.empty() && example.output.back().empty()) {
            example.output.pop_back();
        }
        examples.push_back(std::move(example));
    }
    return examples;
}

// One line reduced to its kind: addresses, counts and the texts of counted lists left out.
std::string shape_of(std::string line)
{
    static const std::regex ipv4(R"(\b\d{1,3}(\.\d{1,3}){3}\b)");
    static const std::regex ipv6(R"(\b[0-9a-f]{1,4}(:[0-9a-f]{0,4}){2,7}\b)");
    static const std::regex ranking_row(R"(^ +\d+ +ADDR( +\d+)+$)");
    static const std::regex cut_note(R"(^ +\.\.\. +\d+ more \(--rows 0 shows all\)$)");
    static const std::regex counted_row(R"(^ +\d+  \S.*$)");
    static const std::regex listed_hosts(R"(\): (?!none$).+$)");
    static const std::regex digits(R"(\d+)");
    static const std::regex spaces(R"(\s+)");
    line = std::regex_replace(line, ipv4, "ADDR");
    line = std::regex_replace(line, ipv6, "ADDR");
    if (std::regex_match(line, ranking_row)) {
        return "<ranking row>";
    }
    if (std::regex_match(line, cut_note)) {
        return "<more>";
    }
    if (std::regex_match(line, counted_row)) {
        return "<counted row>";
    }
    if (line.find("Virtual hosts in the last") != std::string::npos) {
        line = std::regex_replace(line, listed_hosts, "): <hosts>");
    }
    line = std::regex_replace(line, digits, "N");
    return std::regex_replace(line, spaces, " ");
}

// The kinds of line in order, a run of one kind counted once. Whether a list is long enough to be
// cut (the "... N more" line) depends on the minute, so that line is left out.
std::vector<std::string> shapes(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& line : lines) {
        const auto shape = shape_of(line);
        if (shape != "<more>" && (out.empty() || out.back() != shape)) {
            out.push_back(shape);
        }
    }
    return out;
}

class ReadmeExamples : public ::testing::Test {
protected:
    void SetUp() override
    {
        quillmarsh::seed::SeedOptions options;  // what run-local.sh seeds
        quillmarsh::seed::RedisPipeline pipeline(quillmarsh::seed::resolve_target(redis.url(), {}), 1000);
        quillmarsh::seed::seed_traffic(options, pipeline);
        ASSERT_TRUE(server.wait_until_listening(20051, std::chrono::seconds(20))) << server.err();
    }

    qm_test::TestRedis redis;
    qm_test::ConfigFile config = qm_test::ConfigFile::for_store(redis.url());
    qm_test::ChildProcess server{{QM_SERVER_BINARY, "-c", config.path_string()}};
};

TEST_F(ReadmeExamples, EveryClientLineAnswersInTheShapeShown)
{
    const auto examples = readme_examples();
    ASSERT_GE(examples.size(), 3u) << "the README shows no client lines";
    for (const auto& example : examples) {
        std::string command;
        for (const auto& word : example.args) {
            command += " " + word;
        }
        SCOPED_TRACE("quillmarsh-api-client" + command);
        std::vector<std::string> argv{QM_CLIENT_BINARY, "--server", "127.0.0.1:20051"};
        argv.insert(argv.end(), example.args.begin(), example.args.end());
        const auto result = qm_test::run_child(argv);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        if (example.output.empty()) {
            EXPECT_NE(result.out, "");
            continue;
        }
        auto shown = example.output;
        const bool cut_short = shown.back() == cut;
        if (cut_short) {
            shown.pop_back();
        }
        const auto expected = shapes(shown);
        auto actual = shapes(lines_of(result.out));
        if (cut_short && actual.size() > expected.size()) {
            actual.resize(expected.size());
        }
        EXPECT_EQ(actual, expected) << result.out;
    }
}

}  // namespace
