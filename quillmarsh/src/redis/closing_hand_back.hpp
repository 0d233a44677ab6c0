#pragma once
// A Redis connection's slot goes back only once Redis has seen the connection closed: given back
// at our close, it would let the next connection open while Redis still counts this one, one more
// than the budget allows.

#include "quillmarsh/redis/redis_connection_slot.hpp"

#include <boost/asio/generic/stream_protocol.hpp>

namespace quillmarsh::redis {

// Ends the connection without waiting: shuts our sending side, marks the slot closing, and gives
// it back once Redis has closed its side (or a short wait has passed). A socket already closed
// gives the slot back at once.
void hand_back_once_closed(boost::asio::generic::stream_protocol::socket& socket, RedisConnectionSlot slot) noexcept;

}  // namespace quillmarsh::redis
