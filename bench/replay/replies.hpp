#pragma once
// Redis replies as the replay reads them: owned hiredis replies, and their conversions into the
// shapes the service asks for, written independently of the server's code so that the replay's
// work can be compared with the server's.

#include <hiredis/hiredis.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qmbench {

struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

using CountsByText = std::unordered_map<std::string, std::uint64_t>;

// Reply conversions with the shapes the service asks for; another shape throws std::runtime_error.
CountsByText counts_by_text(const redisReply& reply);  // member, score pairs
std::vector<std::string> texts(const redisReply& reply);
std::vector<std::uint64_t> counts(const redisReply& reply);

}  // namespace qmbench
