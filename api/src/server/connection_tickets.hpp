#pragma once
// The client connections open at once, kept within their share of the descriptors so the rest
// stays free for the Redis connections of their calls. Each open connection holds a ticket; the
// listener, waiting while all are taken, is woken when one comes back (no polling).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace quillmarsh::api::server {

namespace detail {
struct TicketCount {
    explicit TicketCount(std::size_t capacity) : capacity(capacity) {}
    std::atomic<std::size_t> taken{0};
    const std::size_t capacity;
    std::function<void()> on_return_when_full;  // set before any ticket is taken
};
}  // namespace detail

// Held by one open client connection; given back when destroyed.
class ConnectionTicket {
public:
    explicit ConnectionTicket(std::shared_ptr<detail::TicketCount> count);
    ~ConnectionTicket();
    ConnectionTicket(ConnectionTicket&&) noexcept = default;
    ConnectionTicket& operator=(ConnectionTicket&&) = delete;
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

private:
    std::shared_ptr<detail::TicketCount> count_;  // null once moved from
};

class ConnectionTickets {
public:
    explicit ConnectionTickets(std::size_t capacity);

    std::size_t capacity() const { return count_->capacity; }
    std::size_t taken() const { return count_->taken.load(); }
    bool all_taken() const { return taken() >= capacity(); }

    ConnectionTicket take() { return ConnectionTicket(count_); }

    // Run on the returning thread each time a ticket comes back while all were taken: it must
    // only post work. Set once, before any ticket is taken.
    void on_return_when_full(std::function<void()> wake) { count_->on_return_when_full = std::move(wake); }

private:
    // Shared with the tickets, which may outlive this (a connection closing after the server).
    std::shared_ptr<detail::TicketCount> count_;
};

}  // namespace quillmarsh::api::server
