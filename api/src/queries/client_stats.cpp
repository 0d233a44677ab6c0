#include "queries/client_stats.hpp"

#include "queries/single_client_report.hpp"
#include "queries/store_access.hpp"

#include "quillmarsh/util/memory_charge.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quillmarsh::api::queries {

// With no descriptors left this still gives connections_per_ranking, and a large share is cut to
// the default limit.
std::size_t ClientStats::redis_connections_within(std::size_t descriptors)
{
    return std::clamp(descriptors, connections_per_ranking, redis::RedisConnectionBudget::default_limit);
}

ClientStats::ClientStats() : ClientStats([] { return std::chrono::system_clock::now(); }) {}

// activity_ is built from redis_connections_, so that member must stay declared before it.
ClientStats::ClientStats(Clock clock, std::size_t redis_connections)
    : clock_(std::move(clock)), redis_connections_(std::make_shared<redis::RedisConnectionBudget>(redis_connections)),
      activity_(std::make_shared<StoreActivity>(redis_connections_))
{
    if (redis_connections < connections_per_ranking) {
        throw std::invalid_argument("the Redis connection budget must allow " + std::to_string(connections_per_ranking)
                                    + " connections, the most one call holds at once");
    }
}

redis::LocalMoment ClientStats::current_moment() const { return redis::LocalMoment::at(clock_()); }

redis::StoreClient ClientStats::store_client_from_config(std::shared_ptr<util::CallMemory> memory) const
{
    redis::StoreClient store = configured_store_client(redis_connections_, activity_->tally());
    store.memory = std::move(memory);
    return store;
}

boost::asio::awaitable<wire::MultiClientResponse> ClientStats::top(wire::TopRequest request, service::CallMetadata,
                                                                   std::shared_ptr<util::CallMemory> memory) const
{
    co_return co_await ranked_clients(MultiClientMode::Top, request.max_results, std::move(memory));
}

boost::asio::awaitable<wire::MultiClientResponse> ClientStats::over(wire::OverRequest request, service::CallMetadata,
                                                                    std::shared_ptr<util::CallMemory> memory) const
{
    co_return co_await ranked_clients(MultiClientMode::Over, request.over, std::move(memory));
}

boost::asio::awaitable<wire::SingleClientResponse> ClientStats::get(wire::ClientRequest request, service::CallMetadata,
                                                                    std::shared_ptr<util::CallMemory> memory) const
{
    const redis::LocalMoment at = current_moment();
    redis::StoreClient store = store_client_from_config(memory);
    util::MemoryCharge held(std::move(memory));
    wire::SingleClientResponse report =
        co_await single_client_report(std::move(store), std::move(request.client_ip), at, held);
    held.keep();  // the report is answered, and encoded, after this returns
    co_return report;
}

}  // namespace quillmarsh::api::queries
