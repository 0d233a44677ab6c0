/*
 * Gives each test its own server, run on a background thread while the test body connects to port_
 * and reads what the handlers saw through probe().
 */
#pragma once
// The front served in-process on an ephemeral loopback port, with the test handlers.

#include "front/server.hpp"
#include "test_router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace quillmarsh::api::front::testing {

class ServedFront : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<Server>(router_, 2);
        server_->listen("127.0.0.1:0");
        // Port 0 lets the system choose, so the real port is read after listen.
        port_ = server_->port();
        accept_thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override
    {
        // run() has to return before join can, and the server must outlive the thread using it.
        server_->stop();
        accept_thread_.join();
        server_.reset();
    }

    Probe& probe() { return *router_->probe; }

    std::shared_ptr<TestRouter> router_ = std::make_shared<TestRouter>();
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
};

}  // namespace quillmarsh::api::front::testing
