#include "server/open_connections.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace quillmarsh::api::server {

void OpenConnections::add(const std::shared_ptr<Drainable>& connection, boost::asio::any_io_executor executor)
{
    std::lock_guard lock(mutex_);
    if (entries_.size() >= 2 * std::max<std::size_t>(kept_after_last_sweep_, 16)) {
        std::erase_if(entries_, [](const Entry& entry) { return entry.connection.expired(); });
        kept_after_last_sweep_ = entries_.size();
    }
    entries_.push_back(Entry{connection, std::move(executor)});
}

void OpenConnections::drain_all()
{
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
        boost::asio::post(entry.executor, [weak = entry.connection] {
            if (const auto connection = weak.lock()) {
                connection->drain();
            }
        });
    }
}

}  // namespace quillmarsh::api::server
