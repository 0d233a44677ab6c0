#pragma once
// The server served in-process on an ephemeral loopback port, with the test handlers.

#include "front_support/test_router.hpp"
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace qm_test {

namespace api = quillmarsh::api;

class ServedFront : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<api::server::Server>(router_, budgets(), 2);
        server_->listen("127.0.0.1:0");
        port_ = server_->port();
        accept_thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override
    {
        // Stopping comes before joining, because run() would otherwise keep the join waiting; the
        // server is destroyed last, once its thread has ended.
        server_->stop();
        accept_thread_.join();
        server_.reset();
    }

    // The server's limits: the shipped ones but for the connections; a fixture chooses others.
    virtual api::server::ServerBudgets budgets() const { return {.client_connections = 1000}; }

    qm_test::Probe& probe() { return *router_->probe; }

    std::shared_ptr<qm_test::TestRouter> router_ = std::make_shared<qm_test::TestRouter>();
    std::unique_ptr<api::server::Server> server_;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
};

}  // namespace qm_test
