// What the session does with a peer that does not speak HTTP/2, or breaks its rules: input that is
// no client preface breaks the session (the connection is dropped without a word, and nothing
// that looks like an HTTP/1.1 answer goes out); half a preface waits for the rest (the connection's
// deadline ends it); a protocol error after a good preface queues a GOAWAY, counted, and ends the
// reading.
#include "h2/session.hpp"
#include "h2_client/h2_client_session.hpp"
#include "h2_client/protocol_error_frames.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quillmarsh::api::h2 {
namespace {

using namespace qm_test;

std::vector<std::uint8_t> bytes_of_text(std::string_view text) { return {text.begin(), text.end()}; }

struct ServerSide {
    ProtocolTally tally;
    Session session{SessionLimits{}, 65535, tally};

    std::string output()
    {
        std::vector<std::uint8_t> out;
        session.drain_output(out, std::numeric_limits<std::size_t>::max());
        return {out.begin(), out.end()};
    }
};

struct NotHttp2Case {
    std::string name;
    std::string bytes;
};

void PrintTo(const NotHttp2Case& c, std::ostream* os) { *os << c.name; }

class NotHttp2 : public ::testing::TestWithParam<NotHttp2Case> {};

TEST_P(NotHttp2, BreaksTheSessionWithNoHttp1Answer)
{
    ServerSide server;
    server.session.receive(bytes_of_text(GetParam().bytes));
    EXPECT_TRUE(server.session.broken());
    EXPECT_FALSE(server.output().starts_with("HTTP/"));
}

INSTANTIATE_TEST_SUITE_P(Table, NotHttp2,
                         ::testing::Values(NotHttp2Case{"Http1Request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
                                           NotHttp2Case{"Http1Post",
                                                        "POST /trafficstats.ClientData/get HTTP/1.1\r\nHost: x\r\n"
                                                        "Content-Length: 0\r\n\r\n"},
                                           NotHttp2Case{"Garbage", std::string(64, '\xff')},
                                           NotHttp2Case{"PrefaceWithOneWrongByte", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r"}),
                         [](const auto& info) { return info.param.name; });

// Half a preface is no error yet: the session waits for the rest, and has seen no SETTINGS.
TEST(H2Session, HalfAPrefaceWaitsForTheRest)
{
    ServerSide server;
    server.session.receive(bytes_of_text("PRI * HTTP/2.0\r\n"));
    EXPECT_FALSE(server.session.broken());
    EXPECT_FALSE(server.session.peer_settings_received());
    EXPECT_TRUE(server.session.wants_read());
}

using qm_test::FrameCase;

class ProtocolErrors : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ProtocolErrors, QueueAGoawayAndEndTheReading)
{
    ServerSide server;
    H2ClientSession client;
    std::vector<std::uint8_t> sent = client.take_output();  // the preface and the client's SETTINGS
    sent.insert(sent.end(), GetParam().frame.begin(), GetParam().frame.end());
    server.session.receive(sent);
    EXPECT_FALSE(server.session.broken());
    const std::string out = server.output();
    EXPECT_TRUE(client.receive(std::vector<std::uint8_t>(out.begin(), out.end())));
    EXPECT_TRUE(client.goaway_received());
    EXPECT_FALSE(server.session.wants_read());
    std::uint64_t error_goaways = 0;
    for (const auto& by_code : server.tally.error_goaways) {
        error_goaways += by_code.load();
    }
    EXPECT_EQ(error_goaways, 1u) << "the GOAWAY is counted for the operator, with its error code";
}

INSTANTIATE_TEST_SUITE_P(Table, ProtocolErrors, ::testing::ValuesIn(qm_test::protocol_error_frames()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmarsh::api::h2
