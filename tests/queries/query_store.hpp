#pragma once
// What the in-process query tests share. The configuration is built once per process, so every
// test of a process talks to the same private redis-server through the same configuration file;
// tests that need another configuration run their query in a child process (see child_query.hpp).

#include "queries/client_stats.hpp"
#include "support/config_file.hpp"
#include "support/redis_monitor.hpp"
#include "support/redis_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qm_test {

// Central European time with its daylight-saving rules, spelt out so no zone database is needed.
inline constexpr const char* central_european_tz = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets the host's local time zone for the rest of the process.
void set_local_zone(const char* tz);

// A UTC instant from "YYYY-MM-DD HH:MM:SS".
std::chrono::system_clock::time_point utc(std::string_view text);

// ClientStats whose clock always reads `instant`.
quillmarsh::api::ClientStats stats_at(std::chrono::system_clock::time_point instant);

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

// The monitored commands' argument vectors, without those a script runs inside the store.
std::vector<std::vector<std::string>> sent_commands(Monitor& monitor);

}  // namespace qm_test
