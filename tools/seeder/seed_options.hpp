#pragma once
// What the seeder writes: sizes, reproducibility and the target Redis server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::seed {

struct SeedOptions {
    std::string redis_url = "redis://127.0.0.1:6379";

    // Population mode: many clients, a few of them heavy hitters, plus hourly block lists.
    std::size_t clients = 200;
    std::size_t heavy_hitters = 12;
    std::size_t hours = 6;
    std::size_t block_members = 15;

    // Per client and minute (user agents, URLs) and per client (virtual hosts): the largest size
    // in population mode, the exact size in single-client mode.
    std::size_t user_agents = 4;
    std::size_t urls = 8;
    std::size_t vhosts = 5;

    // Single-client mode: only this client's keys are written, each minute with `hits` hits.
    std::optional<std::string> only_client;
    std::uint64_t hits = 100;

    std::uint64_t seed = 1;
    // Expiry of the per-minute keys, whose names repeat every day; 0 keeps them for good.
    std::uint64_t ttl_seconds = 3600;
    // The moment the traffic is written for, as Unix seconds; absent means now.
    std::optional<std::int64_t> at_unix;
    // Commands sent before their replies are read back.
    std::size_t batch = 1000;
};

}  // namespace quillmarsh::seed
