// A command sent over a connection of its own whose outcome does not matter to the caller.

#include "quillmarsh/redis/store_connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quillmarsh::redis {

boost::asio::awaitable<void> send_one_shot(StoreClient client, Command args)
{
    try {
        StoreConnection connection = co_await StoreConnection::open(std::move(client));
        co_await connection.command(std::move(args));
    } catch (const boost::system::system_error& failure) {
        if (failure.code() == boost::asio::error::operation_aborted) {
            throw;  // the caller was cancelled: that is its business, not an outcome of the command
        }
    } catch (...) {
        // Ignored by design: whatever happened to the command, the caller carries on.
    }
}

}  // namespace quillmarsh::redis
