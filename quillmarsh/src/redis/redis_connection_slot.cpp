/*
 * Gives a connection slot back to its owner when the handle is destroyed or overwritten; an empty
 * handle does nothing.
 */
#include "quillmarsh/redis/redis_connection_slot.hpp"

namespace quillmarsh::redis {

RedisConnectionSlot& RedisConnectionSlot::operator=(RedisConnectionSlot&& other) noexcept
{
    // Without this check, self-assignment would give back a slot still in use.
    if (this != &other) {
        if (owner_) {
            owner_->give_back();
        }
        owner_ = std::move(other.owner_);
    }
    return *this;
}

RedisConnectionSlot::~RedisConnectionSlot()
{
    if (owner_) {
        owner_->give_back();
    }
}

void RedisConnectionSlot::mark_closing() noexcept
{
    if (owner_) {
        owner_->closing();
    }
}

}  // namespace quillmarsh::redis
