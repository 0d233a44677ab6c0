#pragma once
// The client connections open now, so that a drain can reach each one on its own worker.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmarsh::api::server {

// What a drain asks of a connection, on the connection's executor.
class Drainable {
public:
    virtual ~Drainable() = default;
    virtual void drain() = 0;
};

class OpenConnections {
public:
    // Thread-safe. Forgets the connections that have ended as it goes, so it never holds more
    // than twice as many entries as there are connections.
    void add(const std::shared_ptr<Drainable>& connection, boost::asio::any_io_executor executor);

    // Asks every connection still open to drain, on its own executor. Thread-safe.
    void drain_all();

private:
    struct Entry {
        std::weak_ptr<Drainable> connection;
        boost::asio::any_io_executor executor;
    };

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t kept_after_last_sweep_ = 0;
};

}  // namespace quillmarsh::api::server
