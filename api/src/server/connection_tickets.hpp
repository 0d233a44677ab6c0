#pragma once
// The client connections open at once, kept within their share of the descriptors so the rest
// stays free for the Redis connections of their calls. Each open connection holds a ticket, a
// unit of a util::FairLine; the listener waits in its line while all are taken and is woken when
// one comes back (no polling).

#include "quillmarsh/util/fair_line.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace quillmarsh::api::server {

namespace detail {
// Shared by the tickets, the listener and the connections, which may outlive the listener (a
// connection closing after the server).
struct TicketLine {
    explicit TicketLine(std::size_t capacity) : line(capacity) {}
    util::FairLine line;
    std::atomic<std::size_t> held{0};  // by connections, not by the listener waiting to accept
};
}  // namespace detail

// Held by one open client connection; given back when destroyed.
class ConnectionTicket {
public:
    ~ConnectionTicket();
    ConnectionTicket(ConnectionTicket&&) noexcept = default;
    ConnectionTicket& operator=(ConnectionTicket&&) = delete;
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

private:
    friend class ConnectionTickets;
    explicit ConnectionTicket(std::shared_ptr<detail::TicketLine> line);
    std::shared_ptr<detail::TicketLine> line_;  // null once moved from
};

class ConnectionTickets {
public:
    explicit ConnectionTickets(std::size_t capacity);

    std::size_t capacity() const { return tickets_->line.capacity(); }
    // Held by open connections.
    std::size_t taken() const { return tickets_->held.load(); }

    // The listener's place in the tickets' line, for its life.
    class Listener {
    public:
        // `granted` runs, on the thread that gave a ticket back, once the ticket waited for is the
        // listener's: it must only post.
        Listener(ConnectionTickets& tickets, std::function<void()> granted);
        // A ticket now (true), or false: `granted` runs when one is the listener's.
        bool take_or_wait() { return place_.take_or_wait(); }
        // The ticket taken or granted, for the connection to hold. std::logic_error when the
        // listener holds none.
        ConnectionTicket ticket();

    private:
        std::shared_ptr<detail::TicketLine> tickets_;
        util::FairLine::Place place_;
    };

private:
    std::shared_ptr<detail::TicketLine> tickets_;
};

}  // namespace quillmarsh::api::server
