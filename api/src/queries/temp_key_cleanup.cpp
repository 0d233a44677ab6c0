#include "queries/temp_key_cleanup.hpp"

#include "queries/store_access.hpp"
#include "queries/store_commands.hpp"

#include "quillmarsh/redis/store_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

namespace quillmarsh::api::queries {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> delete_within_bound(redis::StoreClient store, std::string key,
                                          std::shared_ptr<StoreActivity> activity,
                                          std::chrono::steady_clock::duration within)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer bound(co_await asio::this_coro::executor, within);
    try {
        // Whichever ends first cancels the other: a stalled store gives the slots back in time.
        const auto outcome = co_await (redis::send_one_shot(std::move(store), delete_command(std::move(key)))
                                       || bound.async_wait(asio::use_awaitable));
        if (activity && outcome.index() == 0 && std::get<0>(outcome)) {
            activity->temp_key_deleted();
        }
    } catch (...) {
        // Nothing is left to try; the slots go back with this coroutine.
    }
}

}  // namespace

TempKeyCleanup::TempKeyCleanup(asio::any_io_executor executor, redis::StoreClient store, std::string key,
                               std::shared_ptr<StoreActivity> activity, std::chrono::steady_clock::duration bound)
    : executor_(std::move(executor)), store_(std::move(store)), key_(std::move(key)), activity_(std::move(activity)),
      bound_(bound)
{}

TempKeyCleanup::~TempKeyCleanup()
{
    if (!armed_) {
        return;
    }
    try {
        // The DEL may outlive the call: it must not keep the call's memory, nor be charged to it.
        store_.memory = housekeeping_memory();
        // Posted, so it starts once the call has let its connections go: on the call's executor,
        // after the unwinding that runs this destructor.
        // A union that never answered may still have run; its DEL goes out but is not counted.
        std::shared_ptr<StoreActivity> counted = made_ ? std::move(activity_) : nullptr;
        asio::co_spawn(executor_, delete_within_bound(std::move(store_), std::move(key_), std::move(counted), bound_),
                       asio::detached);
    } catch (...) {
        // Out of memory while unwinding: the key may stay; nothing better can be done here.
    }
}

}  // namespace quillmarsh::api::queries
