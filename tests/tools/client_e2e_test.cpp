// quillmarsh-api-client against a running quillmarsh-api-server over seeded traffic: tables,
// JSON, and failed calls reported with their status and a non-zero exit.

#include "quillmarsh/redis/client_key.hpp"
#include "redis_pipeline.hpp"
#include "seed_target.hpp"
#include "support/child_process.hpp"
#include "support/config_file.hpp"
#include "support/redis_server.hpp"
#include "traffic_seeder.hpp"
#include "trafficstats.pb.h"

#include <google/protobuf/util/json_util.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace {

using qm_test::ChildResult;
using qm_test::run_child;
using ::testing::HasSubstr;

// Each test here waits for its own server on this fixed port, so tests running at the same time
// would compete for it.
constexpr std::uint16_t server_port = 20051;
// IP text rather than localhost: name resolution in the gRPC library leaks a little under LeakSanitizer.
const std::string server_address = "127.0.0.1:20051";

// Uses EXPECT because ASSERT needs a function returning void. After a parse failure the caller
// goes on with an incomplete message, and the test is already marked as failed.
template <typename Message>
Message parse_json(const std::string& json)
{
    Message message;
    const auto status = google::protobuf::util::JsonStringToMessage(json, &message);
    EXPECT_TRUE(status.ok()) << status.ToString() << "\n" << json;
    return message;
}

// A private Redis and the server reading it, started for one test and stopped after it.
class ServerRun {
public:
    explicit ServerRun(const std::string& store_url)
        : config_(qm_test::ConfigFile::for_store(store_url)), server_({QM_SERVER_BINARY, "-c", config_.path_string()})
    {
        // A constructor cannot use ASSERT, so a failed start is thrown and takes the server's
        // stderr along to explain it.
        if (!server_.wait_until_listening(server_port, std::chrono::seconds(20))) {
            throw std::runtime_error("the server did not come up on port 20051: " + server_.err());
        }
    }

private:
    // Must stay ahead of server_: the server is started with this file's path, and members are
    // destroyed in reverse order, so the file outlives the process.
    qm_test::ConfigFile config_;
    qm_test::ChildProcess server_;
};

ChildResult client(std::vector<std::string> args, const std::string& server = server_address)
{
    args.insert(args.begin(), {QM_CLIENT_BINARY, "--server", server});
    return run_child(args);
}

// The members start Redis and then the server before SetUp() runs, so the traffic is seeded while
// the server is already up.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quillmarsh::seed::SeedOptions options;
        options.clients = 30;
        options.heavy_hitters = 5;
        // The blocks test depends on these numbers: 3 hours with a 418 and a 429 key each make the
        // 6 block keys it indexes up to position 5, and each key holds 4 members.
        options.hours = 3;
        options.block_members = 4;
        quillmarsh::seed::RedisPipeline pipeline(quillmarsh::seed::resolve_target(redis.url(), {}), 100);
        seeded = quillmarsh::seed::seed_traffic(options, pipeline);
        for (const auto& heavy : seeded.heavy_hitters) {
            window_of[heavy.address] = heavy.window_vhosts;
        }
    }

    // Declared before server, whose initializer needs the URL; the reverse order of destruction
    // stops the server before its store.
    qm_test::TestRedis redis;
    quillmarsh::seed::SeedSummary seeded;
    std::map<std::string, std::uint64_t> window_of;
    ServerRun server{redis.url()};
};

TEST_F(ClientTest, TopListsHeavyHittersByWindowCount)
{
    const auto json = client({"--json", "top", "3"});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    const auto answer = parse_json<trafficstats::MultiClientResponse>(json.out);
    ASSERT_EQ(answer.clients_size(), 3);
    // 1 << 30 is far above any seeded count, so the first report passes the order check. Later
    // ones may equal their predecessor, since ties are allowed.
    int previous = 1 << 30;
    for (const auto& report : answer.clients()) {
        // Checked first because operator[] below would insert an unknown address with a count of
        // 0.
        ASSERT_TRUE(window_of.contains(report.ip())) << report.ip() << " is no heavy hitter";
        EXPECT_EQ(static_cast<std::uint64_t>(report.vhosts_size()), window_of[report.ip()]);
        EXPECT_LE(report.vhosts_size(), previous);
        previous = report.vhosts_size();
        EXPECT_EQ(report.classes_size(), 5);
        EXPECT_FALSE(report.urls().empty());
    }

    const auto table = client({"top", "3"});
    ASSERT_EQ(table.exit_status, 0) << table.err;
    EXPECT_THAT(table.out, HasSubstr("RANK  CLIENT"));
    EXPECT_THAT(table.out, HasSubstr("   1  " + answer.clients(0).ip()));
    // A third section without a fourth shows that the limit of 3 holds for the table too.
    EXPECT_THAT(table.out, HasSubstr("#3 Client "));
    EXPECT_THAT(table.out, ::testing::Not(HasSubstr("#4 Client ")));
}

TEST_F(ClientTest, OverListsEveryClientAtTheThreshold)
{
    const auto threshold = seeded.heavy_hitters.front().window_vhosts;  // the highest window count
    const auto json = client({"--json", "over", std::to_string(threshold)});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    const auto answer = parse_json<trafficstats::MultiClientResponse>(json.out);
    // Other heavy hitters may share the highest count, so the expected number is counted rather
    // than taken as 1.
    std::size_t expected = 0;
    for (const auto& heavy : seeded.heavy_hitters) {
        expected += heavy.window_vhosts >= threshold ? 1 : 0;
    }
    EXPECT_EQ(static_cast<std::size_t>(answer.clients_size()), expected);
}

TEST_F(ClientTest, GetShowsOneClientsReport)
{
    const auto& heavy = seeded.heavy_hitters.front();
    const auto table = client({"get", heavy.address});
    ASSERT_EQ(table.exit_status, 0) << table.err;
    EXPECT_THAT(table.out, HasSubstr("Client " + heavy.address + "\n"));
    // The figure in brackets is the number of vhosts within the 300 s window, the same count the
    // JSON report is checked for below.
    EXPECT_THAT(table.out, HasSubstr("last 300 s (" + std::to_string(heavy.window_vhosts) + "):"));
    EXPECT_THAT(table.out, ::testing::ContainsRegex("Classes: dynamic [0-9]+, malicious"));

    const auto json = client({"--json", "get", heavy.address});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    const auto report = parse_json<trafficstats::SingleClientResponse>(json.out);
    EXPECT_EQ(report.ip(), heavy.address);
    EXPECT_EQ(static_cast<std::uint64_t>(report.vhosts_size()), heavy.window_vhosts);
}

// The server takes any text as a client; the client answers as usual and says on standard error
// when the text cannot be an address, since its all-zero report would otherwise look real.
TEST_F(ClientTest, GetNotesATextThatIsNoIpAddress)
{
    const std::string note = "\" is not an IP address; the server reports on it all the same";
    const std::vector<std::pair<std::string, bool>> cases{
        {"not-an-ip", true},
        {"999.1.1.1", true},
        {"", true},
        {"192.0.2.1 ", true},
        {"192.0.2.1", false},
        {"2001:db8::1", false},
        {seeded.heavy_hitters.front().address, false},
    };
    for (const auto& [text, noted] : cases) {
        SCOPED_TRACE("\"" + text + "\"");
        const auto result = client({"get", text});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("Client " + text + "\n"));
        if (noted) {
            EXPECT_THAT(result.err, HasSubstr("quillmarsh-api-client: note: \"" + text + note));
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

std::string minute_now() { return quillmarsh::redis::minute_hits_key(quillmarsh::redis::LocalMoment::now()); }

// The seeder's summary is the list `top` gives for the same data, in the same order, ties included.
TEST_F(ClientTest, TopRanksAsTheSeedersSummaryLists)
{
    const auto minute = minute_now();
    const auto json = client({"--json", "top", "-1"});
    if (minute != minute_now() || minute != quillmarsh::redis::minute_hits_key(seeded.moment)) {
        GTEST_SKIP() << "the minute turned since seeding: the five minutes read are others";
    }
    ASSERT_EQ(json.exit_status, 0) << json.err;
    const auto answer = parse_json<trafficstats::MultiClientResponse>(json.out);
    std::vector<std::string> ranked;
    for (const auto& report : answer.clients()) {
        ranked.push_back(report.ip());
    }
    std::vector<std::string> summary;
    for (const auto& heavy : seeded.heavy_hitters) {
        summary.push_back(heavy.address);
    }
    EXPECT_EQ(ranked, summary);
}

// The server sends answers up to 16 MiB; the gRPC library's own receive limit is 4 MiB.
TEST_F(ClientTest, AnswersOverFourMebibytesArriveWhole)
{
    quillmarsh::seed::SeedOptions options;
    options.only_client = "192.0.2.200";
    // 4 MiB is 4,194,304 bytes, so 180,000 URLs pass the limit once each takes more than about
    // 23.3 bytes in the encoded message.
    options.urls = 180'000;
    quillmarsh::seed::RedisPipeline pipeline(quillmarsh::seed::resolve_target(redis.url(), {}), 1000);
    quillmarsh::seed::seed_traffic(options, pipeline);

    const auto json = client({"--deadline", "120", "--json", "get", "192.0.2.200"});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    const auto report = parse_json<trafficstats::SingleClientResponse>(json.out);
    // Measures the binary message rather than the JSON text. Without this check a smaller answer
    // would pass and prove nothing about the limit.
    EXPECT_GT(report.ByteSizeLong(), 4u * 1024 * 1024);
    EXPECT_GE(report.urls_size(), 180'000);
}

TEST_F(ClientTest, ServerWithoutPortMeansPort20051)
{
    // The fixture's server listens on 20051, so the call can only succeed if the client fills in
    // that port.
    const auto result = client({"get", seeded.heavy_hitters.front().address}, "127.0.0.1");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Client " + seeded.heavy_hitters.front().address + "\n"));
}

// The 418 key of the current local hour, as the seeder and the server name it.
std::string current_hour_key()
{
    using namespace quillmarsh::redis;
    return hour_block_keys(LocalMoment::now()).code_418_key;
}

// Seeded block keys run from the seeding hour back, 418 then 429 for each hour; a call reads from
// the hour before its own. Returns the call's output, or nothing when the hour turned during it.
std::optional<ChildResult> call_within_one_hour(const std::vector<std::string>& args)
{
    // Comparing the key before and after detects a turn of the hour: a call begun at 13:59:59 and
    // finished at 14:00:00 sees two different keys and gives nothing.
    const auto before = current_hour_key();
    auto result = client(args);
    return current_hour_key() == before ? std::optional(result) : std::nullopt;
}

TEST_F(ClientTest, BlocksReadsTheHoursBeforeTheCurrentOne)
{
    const auto json = call_within_one_hour({"--json", "blocks", "--hours", "3", "--type", "429"});
    const auto table = call_within_one_hour({"blocks", "--hours", "2"});
    // Skipping also returns from the test, so both optionals hold a value below.
    if (!json || !table) {
        GTEST_SKIP() << "the hour turned during a call";
    }
    // Index in block_keys of the first hour read: 1, or 0 when the hour turned since seeding.
    const std::size_t first = current_hour_key() == seeded.block_keys.front() ? 1 : 0;

    ASSERT_EQ(json->exit_status, 0) << json->err;
    const auto answer = parse_json<trafficstats::BlockQueryResult>(json->out);
    // With --hours 3 and the type limited to 429, two keys are expected.
    ASSERT_EQ(answer.results_size(), 2);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& result = answer.results(static_cast<int>(i));
        EXPECT_EQ(result.block_type(), 0);
        // Each hour takes two places, 418 at the even index and 429 at the odd one. With first = 1
        // the loop reads 2 * 1 + 1 = 3 and then 5; with first = 0 it reads 1 and 3.
        EXPECT_EQ(result.key(), seeded.block_keys[2 * (first + i) + 1]);
        EXPECT_EQ(result.members_size(), 4);
    }

    ASSERT_EQ(table->exit_status, 0) << table->err;
    // Without --type both kinds are listed, so the 418 key of the first hour opens the output and
    // its 429 key follows on a line of its own.
    EXPECT_THAT(table->out, ::testing::StartsWith(seeded.block_keys[2 * first] + " [418] (4):"));
    EXPECT_THAT(table->out, HasSubstr("\n" + seeded.block_keys[2 * first + 1] + " [429] (4):"));
}

// One failing call: err is a part of the expected stderr text, not the whole of it, because the
// server's or library's own wording follows.
struct FailureCase {
    std::string name;
    std::string server;
    std::vector<std::string> args;
    int exit_status;
    std::string err;
};

// Usage errors (exit status 2) are covered with the other command lines in command_line_test.cpp.
TEST_F(ClientTest, FailedCallsPrintTheStatusAndExitNonZero)
{
    // The port was free a moment ago and nothing is started on it, so the connection fails.
    const auto nobody = "127.0.0.1:" + std::to_string(qm_test::free_loopback_port());
    // 9000 hours are 375 days, past the 8760 hours of a 365-day year. The numbers in brackets are
    // the gRPC status codes.
    const std::vector<FailureCase> cases{
        {"span above a year",
         server_address,
         {"blocks", "--hours", "9000"},
         1,
         "blocks failed: INVALID_ARGUMENT (3): "},
        {"no server there", nobody, {"--deadline", "5", "top", "1"}, 1, "top failed: UNAVAILABLE (14): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = client(c.args, c.server);
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_THAT(result.err, HasSubstr(c.err));
        // The failure is reported on stderr alone, so output piped from the client stays empty.
        EXPECT_EQ(result.out, "");
    }
}

TEST(ClientFailure, QueryThatFailsOnTheServerShowsInternalWithTheMessage)
{
    // The store URL names a port without a Redis. The server is still expected to come up, so the
    // failure appears only when a query needs the store.
    const ServerRun server("redis://127.0.0.1:" + std::to_string(qm_test::free_loopback_port()));
    const auto result = client({"get", "192.0.2.1"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr("quillmarsh-api-client: get failed: INTERNAL (13): "));
    EXPECT_EQ(result.out, "");
}

// The shipped example is a usable file as it stands: only the Redis address is changed here.
TEST(ExampleConfiguration, ServesCallsWithOnlyTheRedisUrlChanged)
{
    std::ifstream example(QM_SOURCE_DIR "/packaging/quillmarsh.toml");
    std::ostringstream text;
    text << example.rdbuf();
    // Declared before the server so that it outlives it.
    qm_test::TestRedis redis;
    // The leading newline ties the match to the start of a line, so a commented-out "#
    // upstream_url" is left alone; the replacement puts the newline back.
    const auto adapted = std::regex_replace(text.str(), std::regex(R"(\nupstream_url = "redis://[^"]*")"),
                                            "\nupstream_url = " + qm_test::toml_string(redis.url()));
    // regex_replace() returns its input unchanged when nothing matches. An example file that
    // cannot be read ends here too, with both texts empty.
    ASSERT_NE(adapted, text.str()) << "the example has no api.upstream_url line to adapt";
    const auto config = qm_test::ConfigFile::with_text(adapted);
    qm_test::ChildProcess server({QM_SERVER_BINARY, "-c", config.path_string()});
    // Also requires the example to configure port 20051, as the client calls that address.
    ASSERT_TRUE(server.wait_until_listening(server_port, std::chrono::seconds(20))) << server.err();

    const auto result = client({"get", "192.0.2.1"});
    // This Redis holds no traffic, so the call also shows that an unknown client gets a report
    // rather than an error.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Client 192.0.2.1\n"));
}

}  // namespace
