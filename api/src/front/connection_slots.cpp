/*
 * Counts open client connections by the lifetime of the router handed to each: hold() wraps the
 * shared router in a SlotRouter that adds one on construction, forwards routing, and subtracts one
 * on destruction.
 */
#include "front/connection_slots.hpp"

#include <algorithm>

namespace quillmarsh::api::front {

namespace {

class SlotRouter final : public Router {
public:
    SlotRouter(std::shared_ptr<const Router> router, std::shared_ptr<std::atomic<std::size_t>> open)
        : router_(std::move(router)), open_(std::move(open))
    {
        open_->fetch_add(1);
    }
    ~SlotRouter() override { open_->fetch_sub(1); }
    // A copy would subtract a slot it never added.
    SlotRouter(const SlotRouter&) = delete;
    SlotRouter& operator=(const SlotRouter&) = delete;

    std::string_view path_prefix() const override { return router_->path_prefix(); }
    std::unique_ptr<UnaryHandler> route(std::string_view path) const override { return router_->route(path); }

private:
    std::shared_ptr<const Router> router_;
    std::shared_ptr<std::atomic<std::size_t>> open_;
};

}  // namespace

ConnectionSlots::ConnectionSlots(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), open_(std::make_shared<std::atomic<std::size_t>>(0))
{}

// Does not check the capacity itself: a caller that must stay within it asks full() first.
std::shared_ptr<const Router> ConnectionSlots::hold(std::shared_ptr<const Router> router)
{
    return std::make_shared<const SlotRouter>(std::move(router), open_);
}

}  // namespace quillmarsh::api::front
