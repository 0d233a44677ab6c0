#pragma once
// What the in-process query tests share. The configuration is built once per process, so every
// test of a process talks to the same private redis-server through the same configuration file;
// tests that need another configuration run their query in a child process (own_configuration_test.cpp).

#include "queries/client_stats.hpp"
#include "support/config_file.hpp"
#include "support/redis_monitor.hpp"
#include "support/redis_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm_test {

// Central European time with its daylight-saving rules, spelt out so no zone database is needed.
inline constexpr const char* central_european_tz = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets the host's local time zone for the rest of the process.
void set_local_zone(const char* tz);

// The moment most query tests stand at: 2024-03-05 08:07:30 UTC, local 09:07:30 in Central European time.
inline constexpr std::int64_t nine_oh_seven_unix = 1709626050;
inline constexpr std::chrono::system_clock::time_point nine_oh_seven{std::chrono::seconds(nine_oh_seven_unix)};

// A UTC instant from "YYYY-MM-DD HH:MM:SS".
std::chrono::system_clock::time_point utc(std::string_view text);

// ClientStats whose clock always reads `instant`, with a budget of `redis_connections`.
quillmarsh::api::queries::ClientStats
stats_at(std::chrono::system_clock::time_point instant,
         std::size_t redis_connections = quillmarsh::redis::RedisConnectionBudget::default_limit);

// The process's store, started and configured on first use.
TestRedis& shared_store();

// A fixture on the shared store: emptied before each test, local zone Central European.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;

    TestRedis& redis() { return shared_store(); }
    void zadd(const std::string& key, const std::string& score, const std::string& member);
    void hset(const std::string& key, const std::string& field, const std::string& value);
};

// Store commands as their argument vectors.
using Commands = std::vector<std::vector<std::string>>;

// The monitored commands, without those a script runs inside the store.
Commands sent_commands(Monitor& monitor);

// What a call that fails tells the operator: its exception's message, which the service sends as
// the status message (the README's "When a call fails"); "answered" when the call did not fail.
std::string failure_message(const std::function<void()>& call);

}  // namespace qm_test
