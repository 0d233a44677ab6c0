#include "server/connection_tickets.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quillmarsh::api::server {

ConnectionTicket::ConnectionTicket(std::shared_ptr<detail::TicketLine> line) : line_(std::move(line))
{
    line_->held.fetch_add(1);
}

ConnectionTicket::~ConnectionTicket()
{
    if (line_) {
        line_->held.fetch_sub(1);
        line_->line.release(1);
    }
}

ConnectionTickets::ConnectionTickets(std::size_t capacity)
    : tickets_(std::make_shared<detail::TicketLine>(std::max<std::size_t>(capacity, 1)))
{}

ConnectionTickets::Listener::Listener(ConnectionTickets& tickets, std::function<void()> granted)
    : tickets_(tickets.tickets_), place_(tickets_->line, 1, std::move(granted))
{}

ConnectionTicket ConnectionTickets::Listener::ticket()
{
    if (place_.hand_over() == 0) {
        throw std::logic_error("the listener holds no connection ticket to hand on");
    }
    return ConnectionTicket(tickets_);
}

}  // namespace quillmarsh::api::server
