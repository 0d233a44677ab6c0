#include "server/run_slots.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace quillmarsh::api::server {

RunSlots::RunSlots(std::size_t count, std::size_t for_idle) : line_(count, for_idle) {}

std::shared_ptr<RunSlots::ConnectionLine> RunSlots::join(boost::asio::any_io_executor executor,
                                                         std::weak_ptr<RunSlotHolder> holder)
{
    return std::make_shared<ConnectionLine>(shared_from_this(), std::move(executor), std::move(holder));
}

// The grant is posted; should the connection be gone by then, its place has given back its run
// slots, this one with them.
RunSlots::ConnectionLine::ConnectionLine(std::shared_ptr<RunSlots> slots, boost::asio::any_io_executor executor,
                                         std::weak_ptr<RunSlotHolder> holder)
    : slots_(std::move(slots)), place_(slots_->line_, 1, [executor = std::move(executor), holder = std::move(holder)] {
          boost::asio::post(executor, [holder] {
              if (const auto connection = holder.lock()) {
                  connection->run_slot_granted();
              }
          });
      })
{}

}  // namespace quillmarsh::api::server
