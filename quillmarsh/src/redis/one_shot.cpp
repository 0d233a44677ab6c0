// A command sent over a connection of its own whose failure does not fail the caller.

#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/util/memory_account.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quillmarsh::redis {

boost::asio::awaitable<bool> send_one_shot(StoreClient client, Command args)
{
    bool delivered = false;
    try {
        StoreConnection connection = co_await StoreConnection::open(std::move(client));
        co_await connection.ignore(std::move(args));
        delivered = true;
    } catch (const boost::system::system_error& failure) {
        if (failure.code() == boost::asio::error::operation_aborted) {
            throw;  // the caller was cancelled: that is its business, not an outcome of the command
        }
    } catch (const util::MemoryExhausted&) {
        throw;  // the call has failed for memory: that ends it, whatever this command would do
    } catch (...) {
        // Not delivered: no connection, lost connection or an error reply. The caller decides.
    }
    co_return delivered;
}

}  // namespace quillmarsh::redis
