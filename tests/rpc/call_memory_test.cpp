// A call's working memory on every way a call ends: charged while the operation holds it (and the
// encoded answer until the connection has it), back to nothing once the call is answered, reset,
// past its deadline, failed for memory or dropped with its connection. When calls take the
// account past its budget the one holding the most fails with status 8 and the others go on.
#include "in_process_connection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quillmarsh::api::rpc {
namespace {

using namespace qm_test;

constexpr std::size_t MiB = 1024 * 1024;
const std::string hog_path = "/trafficstats.ClientData/hog";

// The status in the headers (a failure) or in the trailers (after a message).
std::string status_of(const RawResponse& response)
{
    return response.header("grpc-status").value_or(response.header("grpc-status", true).value_or(""));
}

// A request for the hog to hold `mib` MiB (TopRequest.max_results).
std::vector<std::uint8_t> hog_request(int mib)
{
    const std::vector<std::uint8_t> message = {0x08, static_cast<std::uint8_t>(mib)};
    return grpc_frame(message);
}

struct Fixture {
    explicit Fixture(std::size_t budget = 64 * MiB)
        : account(std::make_shared<util::MemoryAccount>(budget, 32 * MiB)),
          connection({}, nullptr, nullptr, {}, account)
    {}

    std::int32_t hog(int mib, const Headers& extra = {})
    {
        const auto stream = connection.client.start_call(hog_path, extra);
        connection.client.send_data(stream, hog_request(mib), true);
        return stream;
    }

    // Runs the connection until `done` or 10 s have passed (a guard against a hang).
    bool run_until(const std::function<bool()>& done)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            if (!connection.exchange()) {
                connection.io.restart();
                connection.io.run_one_for(std::chrono::milliseconds(5));
            }
        }
        return done();
    }

    bool account_empty() const { return account->charged() == 0 && account->calls_charged() == 0; }

    std::shared_ptr<util::MemoryAccount> account;
    InProcessConnection connection;
};

struct EndingCase {
    std::string name;
    // Ends the hog's call (holding 8 MiB) and returns the status the client sees ("" for none).
    std::function<std::string(Fixture&, std::int32_t)> end;
    std::string status;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class CallMemoryEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(CallMemoryEnding, GivesEverythingBack)
{
    Fixture fixture;
    const auto stream = fixture.hog(8, GetParam().name == "Deadline" ? Headers{{"grpc-timeout", "300m"}} : Headers{});
    ASSERT_TRUE(fixture.run_until([&] { return fixture.connection.probe().hogs_holding == 1; }));
    EXPECT_GE(fixture.account->calls_charged(), 8 * MiB - util::CallMemory::report_step);
    EXPECT_EQ(GetParam().end(fixture, stream), GetParam().status);
    EXPECT_TRUE(fixture.run_until([&] { return fixture.connection.probe().hogs_holding == 0; }));
    EXPECT_TRUE(fixture.run_until([&] { return fixture.account_empty(); }))
        << fixture.account->charged() << " bytes still charged";
}

INSTANTIATE_TEST_SUITE_P(Table, CallMemoryEnding,
                         ::testing::Values(EndingCase{"Deadline",
                                                      [](Fixture& f, std::int32_t stream) {
                                                          return status_of(f.connection.await_response(stream));
                                                      },
                                                      "1"},
                                           EndingCase{"ResetByTheClient",
                                                      [](Fixture& f, std::int32_t stream) {
                                                          f.connection.client.reset(stream);
                                                          f.connection.exchange_until_quiet();
                                                          return std::string();
                                                      },
                                                      ""},
                                           EndingCase{"ConnectionClosed",
                                                      [](Fixture& f, std::int32_t) {
                                                          f.connection.dispatcher->close();
                                                          return std::string();
                                                      },
                                                      ""}),
                         [](const auto& info) { return info.param.name; });

// An answered call: the encoded answer is charged until the connection holds it, then nothing.
TEST(CallMemory, AnAnsweredCallGivesEverythingBack)
{
    Fixture fixture;
    const auto stream = fixture.connection.client.start_call("/trafficstats.ClientData/large");
    fixture.connection.client.send_data(stream, grpc_frame({}), true);
    const auto response = fixture.connection.await_response(stream);
    EXPECT_EQ(status_of(response), "0");
    EXPECT_EQ(response.body.size(), large_answer_bytes + 5);
    EXPECT_TRUE(fixture.account_empty()) << fixture.account->charged();
}

// Past its own cap the call fails with status 8 and the cap's message.
TEST(CallMemory, ACallPastItsCapFailsWithStatus8)
{
    Fixture fixture;
    const auto response = fixture.connection.await_response(fixture.hog(33));
    EXPECT_EQ(status_of(response), "8");
    EXPECT_EQ(response.header("grpc-message"), util::MemoryAccount::cap_message(32 * MiB));
    EXPECT_TRUE(fixture.run_until([&] { return fixture.account_empty(); }));
}

// Two calls hold 10 MiB each against a 16 MiB budget: the one holding the most when the second
// passes it fails at once with status 8; the other goes on, and a small call is answered beside it.
TEST(CallMemory, TheLargestCallFailsAndTheOthersGoOn)
{
    Fixture fixture(16 * MiB);
    const auto first = fixture.hog(10);
    ASSERT_TRUE(fixture.run_until([&] { return fixture.connection.probe().hogs_holding == 1; }));
    const auto second = fixture.hog(10);
    const auto failed = fixture.connection.await_response(first);
    EXPECT_EQ(status_of(failed), "8");
    EXPECT_EQ(failed.header("grpc-message"), util::MemoryAccount::budget_message(16 * MiB));
    ASSERT_TRUE(fixture.run_until([&] { return fixture.connection.probe().hogs_holding == 1; }));
    EXPECT_FALSE(fixture.connection.client.response(second).closed);

    const auto small = fixture.connection.client.start_call("/trafficstats.ClientData/get");
    fixture.connection.client.send_data(small, grpc_frame(bytes_of("\x0a\x01s")), true);
    EXPECT_EQ(status_of(fixture.connection.await_response(small)), "0");
    EXPECT_FALSE(fixture.connection.client.response(second).closed);
    EXPECT_EQ(fixture.account->calls_failed_for_budget(), 1u);

    fixture.connection.client.reset(second);
    EXPECT_TRUE(fixture.run_until([&] { return fixture.account_empty(); }));
}

}  // namespace
}  // namespace quillmarsh::api::rpc
