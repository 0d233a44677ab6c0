#pragma once
// The gRPC layer of one connection in-process: its dispatcher over the HTTP/2 session, fed with
// the bytes of nghttp2's own client session, with the test handlers running on the same
// single-threaded io_context. No socket is involved.

#include "front_support/test_router.hpp"
#include "h2_client/h2_client_session.hpp"
#include "rpc/dispatcher.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace qm_test {

namespace api = quillmarsh::api;

class InProcessConnection {
public:
    // Answers waiting for the peer beyond which no operation starts: room for a few large answers.
    static constexpr std::size_t answer_budget_bytes = 4 * qm_test::large_answer_bytes;

    explicit InProcessConnection(const qm_test::H2ClientOptions& options = {},
                                 std::shared_ptr<api::rpc::ProcessBudget> process_budget = nullptr,
                                 std::shared_ptr<api::rpc::RunSlotLine> places = nullptr,
                                 api::rpc::ConnectionTallies tallies = {},
                                 std::shared_ptr<quillmarsh::util::MemoryAccount> memory = nullptr,
                                 const api::rpc::DispatcherLimits& limits = {})
        : client(options),
          dispatcher(std::make_shared<api::rpc::Dispatcher>(
              io.get_executor(), [this] { return api::rpc::CallPlace(io.get_executor()); }, router, [] {},
              api::rpc::ConnectionBudgets{.answer_bytes = answer_budget_bytes,
                                          .process = std::move(process_budget),
                                          .run_slots = std::move(places),
                                          .memory = std::move(memory),
                                          .limits = limits},
              std::move(tallies)))
    {}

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
    qm_test::RawResponse await_response(std::int32_t stream_id, std::chrono::seconds limit = std::chrono::seconds(10))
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

    qm_test::Probe& probe() { return *router->probe; }

    boost::asio::io_context io;
    std::shared_ptr<qm_test::TestRouter> router = std::make_shared<qm_test::TestRouter>();
    qm_test::H2ClientSession client;
    std::shared_ptr<api::rpc::Dispatcher> dispatcher;
};

class InProcessCalls : public ::testing::Test {
protected:
    qm_test::RawResponse await_response(std::int32_t stream_id) { return connection_.await_response(stream_id); }
    qm_test::Probe& probe() { return connection_.probe(); }

    InProcessConnection connection_;
    qm_test::H2ClientSession& client_ = connection_.client;
};

}  // namespace qm_test
