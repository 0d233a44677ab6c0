// Input that is not a well-formed HTTP/2 conversation closes that connection and nothing else;
// many calls on one connection proceed independently.
#include "h2/limits.hpp"
#include "h2_client/loopback.hpp"
#include "h2_client/protocol_error_frames.hpp"
#include "h2_client/raw_h2_client.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>
#include <trafficstats.pb.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace quillmarsh::api::server {
namespace {

using namespace qm_test;

using Robustness = ServedFront;

// Sends `bytes` on a fresh socket and returns everything the server writes until it closes.
std::string exchange_raw(std::uint16_t port, std::string_view bytes, bool& closed)
{
    // The timeout bounds each read, so a server that keeps the connection open without writing
    // cannot hang the test.
    const int fd = connect_loopback(port, {.read_timeout = std::chrono::seconds(5)});
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string received;
    char buffer[4096];
    closed = false;
    for (;;) {
        const auto count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        // A count of 0 is an orderly close, and ECONNRESET can follow when the server closes with
        // input still unread. A timeout sets another errno and leaves `closed` false. This is
        // worked out before ::close, which may change errno.
        closed = count == 0 || errno == ECONNRESET;
        break;
    }
    ::close(fd);
    return received;
}

// Makes one complete call on a fresh connection, which shows that the bad input before it cost
// only its own connection.
void expect_still_serving(std::uint16_t port)
{
    RawH2Client client(port);
    const auto stream = client.start_call("/trafficstats.ClientData/get");
    client.send_data(stream, grpc_frame(bytes_of("\x0a\x01q")), true);
    EXPECT_EQ(client.await_response(stream).header("grpc-status", true), "0");
}

struct RawInputCase {
    std::string name;
    std::string bytes;
};

// Prints the name because the bytes of some rows are not readable text.
void PrintTo(const RawInputCase& c, std::ostream* os) { *os << c.name; }

class NotHttp2 : public Robustness, public ::testing::WithParamInterface<RawInputCase> {};

TEST_P(NotHttp2, GetsNoHttp1AnswerAndTheConnectionCloses)
{
    bool closed = false;
    const auto received = exchange_raw(port_, GetParam().bytes, closed);
    EXPECT_TRUE(closed);
    // The received bytes need not be empty, since the server may send HTTP/2 frames before it
    // gives up. Only an HTTP/1 answer is ruled out.
    EXPECT_FALSE(received.starts_with("HTTP/")) << received;
    expect_still_serving(port_);
}

// The rows part from the 24-byte HTTP/2 preface at different points: "GET" at its first byte,
// "POST" at its second, and the last row only at its final byte, where \r stands in place of \n.
INSTANTIATE_TEST_SUITE_P(Table, NotHttp2,
                         ::testing::Values(RawInputCase{"Http1Request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
                                           RawInputCase{"Http1Post",
                                                        "POST /trafficstats.ClientData/get HTTP/1.1\r\nHost: x\r\n"
                                                        "Content-Length: 0\r\n\r\n"},
                                           RawInputCase{"Garbage", std::string(64, '\xff')},
                                           RawInputCase{"PrefaceWithOneWrongByte", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r"}),
                         [](const auto& info) { return info.param.name; });

// A server whose connection deadlines are milliseconds, so that they pass while the test waits.
class ShortDeadlines : public Robustness {
protected:
    api::server::ServerBudgets budgets() const override
    {
        return {.client_connections = 1000,
                .timeouts = {.preface = std::chrono::milliseconds(100),
                             .idle = std::chrono::milliseconds(200),
                             .write_stall = std::chrono::milliseconds(300),
                             .goaway_grace = std::chrono::milliseconds(50)}};
    }
};

// The server's SETTINGS go out at once; a client that never completes its preface gets GOAWAY and
// loses the connection at its deadline.
TEST_F(ShortDeadlines, HalfAPrefaceIsClosedAtItsDeadline)
{
    const int fd = connect_loopback(port_, {.read_timeout = std::chrono::seconds(5)});
    const std::string half = "PRI * HTTP/2.0\r\n";
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_TRUE(count == 0 || errno == ECONNRESET) << "still open after the preface deadline";
    ::close(fd);
    expect_still_serving(port_);
}

// A connection whose streams have all closed gets GOAWAY at its idle deadline and is closed; one
// with a call running is not, however long the call takes.
TEST_F(ShortDeadlines, AnIdleConnectionGetsGoawayAndClosesButNotWhileACallRuns)
{
    RawH2Client client(port_, std::chrono::seconds(5));
    const auto stream = client.start_call("/trafficstats.ClientData/top");
    trafficstats::TopRequest wait;
    wait.set_max_results(400);  // the test handler waits this many milliseconds
    client.send_data(stream, grpc_frame(bytes_of(wait.SerializeAsString())), true);
    EXPECT_EQ(client.await_response(stream).header("grpc-status", true), "0");
    EXPECT_FALSE(client.goaway_received()) << "idle while its call ran";
    EXPECT_TRUE(client.await_connection_closed());
    EXPECT_TRUE(client.goaway_received());
    expect_still_serving(port_);
}

// A server whose GOAWAY grace outlasts the test's frames.
class LongGrace : public Robustness {
protected:
    api::server::ServerBudgets budgets() const override
    {
        return {.client_connections = 1000, .timeouts = {.goaway_grace = std::chrono::seconds(5)}};
    }
};

// Done with a connection, the server half-closes it and still reads what the peer sends: a frame
// that arrives after the server's last one (a late WINDOW_UPDATE or PING ACK) does not make it
// reset the connection, a reset on which a proxy may drop the end of the answers it has not read.
TEST_F(LongGrace, AConnectionThatEndsStillTakesThePeersLateFramesWithoutAReset)
{
    const int fd = connect_loopback(port_, {.read_timeout = std::chrono::seconds(5)});
    using namespace std::string_literals;
    const std::string settings = "\0\0\0\x04\0\0\0\0\0"s;
    const std::string goaway = "\0\0\x08\x07\0\0\0\0\0"s + std::string(8, '\0');
    const std::string ping = "\0\0\x08\x06\0\0\0\0\0"s + std::string(8, 'p');
    const std::string opening = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings + goaway;
    ASSERT_EQ(::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(opening.size()));
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    ASSERT_EQ(count, 0) << "the server's side did not end with a FIN";
    // Two late frames apart: a closed socket would have answered the first with a reset.
    EXPECT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()))
        << "reset: " << std::strerror(errno);
    ::close(fd);
    expect_still_serving(port_);
}

// A server whose connections hold their peers to a small header list, chosen for it.
class ChosenConnectionLimits : public Robustness {
protected:
    static constexpr std::size_t header_list_bytes = 1024;

    api::server::ServerBudgets budgets() const override
    {
        return {.client_connections = 1000,
                .connection_limits = {.session = {.max_header_list_bytes = header_list_bytes}}};
    }
};

// The limit the server was given reaches each connection's session: a call whose headers are
// past it is reset, and the next one on the connection is answered.
TEST_F(ChosenConnectionLimits, ReachEveryConnection)
{
    RawH2Client client(port_);
    const auto oversized =
        client.start_call("/trafficstats.ClientData/get", {{"x-big", std::string(2 * header_list_bytes, 'b')}}, true);
    const auto refused = client.await_response(oversized);
    EXPECT_TRUE(refused.reset_code);
    EXPECT_FALSE(refused.header("grpc-status", true));
    const auto next = client.start_call("/trafficstats.ClientData/get");
    client.send_data(next, grpc_frame(bytes_of("\x0a\x01q")), true);
    EXPECT_EQ(client.await_response(next).header("grpc-status", true), "0");
}

using qm_test::FrameCase;

class ProtocolErrors : public Robustness, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(ProtocolErrors, GetGoawayAndTheConnectionCloses)
{
    RawH2Client client(port_);
    client.send_raw(GetParam().frame);
    EXPECT_TRUE(client.await_connection_closed());
    // Checked only after the connection has closed, when no further frame can arrive.
    EXPECT_TRUE(client.goaway_received());
    expect_still_serving(port_);
}

INSTANTIATE_TEST_SUITE_P(Table, ProtocolErrors, ::testing::ValuesIn(qm_test::protocol_error_frames()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Robustness, ManyConcurrentCallsOnOneConnectionDoNotWaitForAWaitingOne)
{
    // All calls in this test go through this one connection, so a server that handled streams one
    // after another would stall behind the first call.
    RawH2Client client(port_);
    trafficstats::TopRequest wait;
    wait.set_max_results(30000);
    const auto waiting = client.start_call("/trafficstats.ClientData/top");
    client.send_data(waiting, grpc_frame(bytes_of(wait.SerializeAsString())), true);

    // With the waiting call, as many as the connection's stream limit allows at once.
    constexpr int quick_calls = static_cast<int>(h2::limits::max_concurrent_streams) - 1;
    std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> streams;
    for (int i = 0; i < quick_calls; ++i) {
        // The second byte is the length of the text after it. It stays 4 because 1000 + i has four
        // digits, which holds as long as i is below 9000.
        const auto message = bytes_of("\x0a\x04" + std::to_string(1000 + i));
        // The message is kept beside its stream id so that each answer can be compared with its
        // own request.
        streams.emplace_back(client.start_call("/trafficstats.ClientData/get"), message);
        client.send_data(streams.back().first, grpc_frame(message), true);
    }
    for (const auto& [stream, message] : streams) {
        const auto response = client.await_response(stream);
        // The request and the response encode the same text to the same bytes, so an echoed answer
        // equals the framed request.
        EXPECT_EQ(response.body, grpc_frame(message));
        EXPECT_EQ(response.header("grpc-status", true), "0");
    }
    // The reset comes after the last quick answer, so the waiting call was still open on the
    // client's side while the others were served. The probe then confirms that the reset ended its
    // wait on the server.
    client.reset(waiting);
    EXPECT_EQ(probe().await_wait_ends(1, std::chrono::seconds(5)), 1);
}

}  // namespace
}  // namespace quillmarsh::api::server
