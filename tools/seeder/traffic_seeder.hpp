#pragma once
// Writes synthetic traffic in the key names and value shapes that the log-processing programs use.

#include "quillmarsh/redis/local_moment.hpp"
#include "redis_pipeline.hpp"
#include "seed_options.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmarsh::seed {

struct SeededClient {
    std::string address;
    std::uint64_t hits_five_minutes = 0;  // over the five whole minutes before the current one
    std::uint64_t window_vhosts = 0;      // virtual hosts scored within the last 300 seconds
};

struct SeedSummary {
    redis::LocalMoment moment;
    std::size_t clients = 0;
    std::vector<SeededClient> heavy_hitters;  // in the server's ranking order
    std::vector<std::string> block_keys;      // most recent hour first
    std::size_t keys = 0;
    std::size_t members = 0;
    std::size_t commands = 0;
};

// The moment the options ask for: their fixed Unix time, or now.
redis::LocalMoment seed_moment(const SeedOptions& options);

// Writes everything the options describe and waits until Redis has taken all of it.
SeedSummary seed_traffic(const SeedOptions& options, RedisPipeline& pipeline);

}  // namespace quillmarsh::seed
