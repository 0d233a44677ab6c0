#pragma once
// One blocking hiredis connection for the load tools: opened in the constructor, closed with the
// object. Commands go one at a time (command) or pipelined (append, then take_reply per command).

#include <hiredis/hiredis.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qmbench {

struct RedisEndpoint {
    std::string host = "127.0.0.1";
    int port = 6379;
};

struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

using CountsByText = std::unordered_map<std::string, std::uint64_t>;

class RedisLink {
public:
    explicit RedisLink(const RedisEndpoint& endpoint);  // throws std::runtime_error
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // Sends one command and waits for its reply; an I/O failure or an error reply throws.
    ReplyPtr command(const std::vector<std::string>& args);

    void append(const std::vector<std::string>& args);
    ReplyPtr take_reply();  // the reply of the oldest appended command; throws like command

private:
    redisContext* context_;
};

// Reply conversions with the shapes the service asks for; another shape throws std::runtime_error.
CountsByText counts_by_text(const redisReply& reply);  // member, score pairs
std::vector<std::string> texts(const redisReply& reply);
std::vector<std::uint64_t> counts(const redisReply& reply);

}  // namespace qmbench
