#pragma once
// The client connections open at once, kept within their share of the descriptors so the rest
// stays free for the Redis connections of their calls. Each open connection holds a ticket.

#include <atomic>
#include <cstddef>
#include <memory>

namespace quillmarsh::api::server {

// Held by one open client connection; given back when destroyed.
class ConnectionTicket {
public:
    explicit ConnectionTicket(std::shared_ptr<std::atomic<std::size_t>> taken);
    ~ConnectionTicket();
    ConnectionTicket(ConnectionTicket&&) noexcept = default;
    ConnectionTicket& operator=(ConnectionTicket&&) = delete;
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

private:
    std::shared_ptr<std::atomic<std::size_t>> taken_;  // null once moved from
};

class ConnectionTickets {
public:
    explicit ConnectionTickets(std::size_t capacity);

    std::size_t capacity() const { return capacity_; }
    std::size_t taken() const { return taken_->load(); }
    bool all_taken() const { return taken() >= capacity_; }

    ConnectionTicket take() { return ConnectionTicket(taken_); }

private:
    std::size_t capacity_;
    // Shared with the tickets, which may outlive this (a connection closing after the server).
    std::shared_ptr<std::atomic<std::size_t>> taken_;
};

}  // namespace quillmarsh::api::server
