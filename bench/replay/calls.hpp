#pragma once
// The Redis work of one service call, replayed without the service: the same connections (a fresh
// one per report, the expiry and the delete each on a connection of their own), the same commands
// in the same order, one at a time, the replies folded into the same tallies. Each returns the
// number of entries of the answer it would have built, so runs can be checked against the server.

#include "async_link.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace qmbench {

enum class RankMode { top, over };

boost::asio::awaitable<std::size_t> replay_get(RedisEndpoint endpoint, std::string client, std::int64_t now);
boost::asio::awaitable<std::size_t> replay_ranked(RedisEndpoint endpoint, RankMode mode, std::int32_t limit);
boost::asio::awaitable<std::size_t> replay_blocks(RedisEndpoint endpoint, std::uint32_t hours_back);

}  // namespace qmbench
