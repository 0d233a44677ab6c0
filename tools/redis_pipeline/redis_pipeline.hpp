#pragma once
// A blocking, pipelined hiredis connection: commands are appended and their replies read back in
// batches, so that a million members cost a few round trips instead of a million. What the seeder
// and the benchmarks' growth seeder write with.

#include "quillmarsh/redis/store_client.hpp"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct redisContext;

namespace quillmarsh::seed {

class SeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RedisPipeline {
public:
    // Connects, authenticates and selects the database; throws SeedError when any of it fails.
    RedisPipeline(const redis::StoreClient& target, std::size_t batch);
    ~RedisPipeline();
    RedisPipeline(const RedisPipeline&) = delete;
    RedisPipeline& operator=(const RedisPipeline&) = delete;

    // Queues one command; reads the replies back once `batch` commands are waiting.
    void append(const std::vector<std::string>& argv);
    // Reads every outstanding reply; throws SeedError if any command so far was refused.
    void flush();

    std::size_t commands_sent() const { return sent_; }

private:
    void run_now(const std::vector<std::string>& argv);
    void read_pending_replies();

    struct ContextFree {
        void operator()(redisContext* context) const;
    };
    std::unique_ptr<redisContext, ContextFree> context_;
    std::size_t batch_;
    std::size_t pending_ = 0;
    std::size_t sent_ = 0;
    std::size_t refused_ = 0;
    std::string first_refusal_;
};

}  // namespace quillmarsh::seed
