/*
 * Counts open connections in one atomic shared by the issuer and its tickets, adding one for each
 * live ticket.
 */
#include "server/connection_tickets.hpp"

#include <algorithm>
#include <utility>

namespace quillmarsh::api::server {

ConnectionTicket::ConnectionTicket(std::shared_ptr<std::atomic<std::size_t>> taken) : taken_(std::move(taken))
{
    taken_->fetch_add(1);
}

ConnectionTicket::~ConnectionTicket()
{
    if (taken_) {
        taken_->fetch_sub(1);
    }
}

// A capacity of 0 becomes 1, so all_taken() is false while no ticket is out.
ConnectionTickets::ConnectionTickets(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), taken_(std::make_shared<std::atomic<std::size_t>>(0))
{}

}  // namespace quillmarsh::api::server
