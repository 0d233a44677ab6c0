#pragma once
// The client connections open at once, kept within the listener's share of the descriptors so the
// rest stays free for the Redis connections of their calls.

#include "front/unary_handler.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace quillmarsh::api::front {

class ConnectionSlots {
public:
    explicit ConnectionSlots(std::size_t capacity);

    std::size_t capacity() const { return capacity_; }
    std::size_t open() const { return open_->load(); }
    bool full() const { return open() >= capacity_; }

    // The router to hand one accepted connection. It takes a slot, given back when the connection
    // lets the router go: a connection keeps its router for its whole life.
    std::shared_ptr<const Router> hold(std::shared_ptr<const Router> router);

private:
    std::size_t capacity_;
    std::shared_ptr<std::atomic<std::size_t>> open_;  // shared with the routers handed out
};

}  // namespace quillmarsh::api::front
