#pragma once
// The Redis work of one service call, replayed with plain blocking hiredis: the same connections
// (a fresh one per report, the expiry and delete each on a connection of their own), the same
// commands in the same order, the replies folded into the same tallies. Each returns the number of
// entries of the answer it would have built, so runs can be checked against the server's answers.

#include "../common/redis_link.hpp"

#include <cstdint>
#include <string>

namespace qmbench {

enum class RankMode { top, over };

std::size_t replay_get(const RedisEndpoint& endpoint, const std::string& client, std::int64_t now);
std::size_t replay_ranked(const RedisEndpoint& endpoint, RankMode mode, std::int32_t limit);
std::size_t replay_blocks(const RedisEndpoint& endpoint, std::uint32_t hours_back);

}  // namespace qmbench
