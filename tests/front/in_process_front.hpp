#pragma once
// The front's request side in-process: the HTTP/2 session and the stream dispatcher of one
// connection, fed with the bytes of nghttp2's own client session, with the test handlers running
// on the same single-threaded io_context. No socket is involved.

#include "front/stream_dispatcher.hpp"
#include "h2_client_session.hpp"
#include "test_router.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace quillmarsh::api::front::testing {

class InProcessConnection {
public:
    explicit InProcessConnection(const H2ClientOptions& options = {}) : client(options) {}

    ~InProcessConnection()
    {
        dispatcher->close();
        io.restart();
        io.poll();
    }

    // One round: the client's bytes to the server, the server's work, the server's bytes back.
    // True when anything moved.
    bool exchange()
    {
        bool moved = false;
        if (const auto sent = client.take_output(); !sent.empty()) {
            dispatcher->receive(sent);
            moved = true;
        }
        io.restart();
        moved = io.poll() > 0 || moved;
        std::vector<std::uint8_t> answered;
        dispatcher->drain_output(answered, std::numeric_limits<std::size_t>::max());
        if (!answered.empty()) {
            EXPECT_TRUE(client.receive(answered)) << "the server wrote bytes that are not HTTP/2";
            moved = true;
        }
        return moved;
    }

    void exchange_until_quiet()
    {
        while (exchange()) {
        }
    }

    // Exchanges until the stream has ended, waiting for timers when nothing moves.
    RawResponse await_response(std::int32_t stream_id, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!client.response(stream_id).closed && std::chrono::steady_clock::now() < give_up) {
            if (!exchange()) {
                io.restart();
                io.run_one_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_TRUE(client.response(stream_id).closed) << "stream " << stream_id << " did not end";
        return client.response(stream_id);
    }

    Probe& probe() { return *router->probe; }

    boost::asio::io_context io;
    std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();
    std::shared_ptr<StreamDispatcher> dispatcher = std::make_shared<StreamDispatcher>(
        io.get_executor(), [this] { return CallPlace(io.get_executor()); }, router, [] {});
    H2ClientSession client;
};

class InProcessFront : public ::testing::Test {
protected:
    RawResponse await_response(std::int32_t stream_id) { return connection_.await_response(stream_id); }
    Probe& probe() { return connection_.probe(); }

    InProcessConnection connection_;
    H2ClientSession& client_ = connection_.client;
};

}  // namespace quillmarsh::api::front::testing
