#include "server/connection_tickets.hpp"

#include <algorithm>
#include <utility>

namespace quillmarsh::api::server {

ConnectionTicket::ConnectionTicket(std::shared_ptr<detail::TicketCount> count) : count_(std::move(count))
{
    count_->taken.fetch_add(1);
}

ConnectionTicket::~ConnectionTicket()
{
    if (!count_) {
        return;
    }
    if (count_->taken.fetch_sub(1) >= count_->capacity && count_->on_return_when_full) {
        try {
            count_->on_return_when_full();
        } catch (...) {
            // No memory to post the wake-up: the listener is woken by the next ticket back.
        }
    }
}

ConnectionTickets::ConnectionTickets(std::size_t capacity)
    : count_(std::make_shared<detail::TicketCount>(std::max<std::size_t>(capacity, 1)))
{}

}  // namespace quillmarsh::api::server
