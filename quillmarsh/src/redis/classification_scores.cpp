// Reading one minute's classification counts into a ClassMap.

#include "classification_values.hpp"
#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/redis/tallies.hpp"

namespace quillmarsh::redis {

boost::asio::awaitable<void> ClassMap::fetch_classification_scores(StoreConnection& connection, std::string key)
{
    Command command;
    command.reserve(1 + 1 + classification_field_order.size());
    command.emplace_back("HMGET");
    command.push_back(std::move(key));
    for (Classification c : classification_field_order) {
        command.emplace_back(name(c));
    }
    std::vector<Reply> values;
    try {
        values = co_await connection.raw_list(std::move(command));
    } catch (const StoreError&) {
        co_return;  // a failed read adds nothing, by design; cancellation still propagates
    }
    add_classification_values(*this, values);
}

}  // namespace quillmarsh::redis
