#pragma once
// The four queries of trafficstats.ClientData against the Redis store. Every call builds its
// configuration record, its store client and its connections, and releases them when it ends; the
// one thing the calls share is the budget of Redis connections they open. What a call reads and
// builds is charged to its working memory; the answer stays charged until the call's memory goes.

#include "metrics/collector.hpp"
#include "queries/store_activity.hpp"

#include "quillmarsh/redis/local_moment.hpp"
#include "quillmarsh/redis/redis_connection_budget.hpp"
#include "quillmarsh/redis/store_client.hpp"
#include "service/client_data.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::api::queries {

enum class MultiClientMode { Top, Over };

class ClientStats final : public service::ClientData {
public:
    // The source of the call moment; the program reads the host clock, tests pin a moment.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The largest look-back of blocks: 366 days.
    static constexpr std::uint32_t max_hours_back = 8784;

    // A ranked list holds its own connection and, beside it, a one-shot's or a report's.
    static constexpr std::size_t connections_per_ranking = 2;

    // The Redis connections all calls together may hold when `descriptors` are left for them: the
    // budget's default at most, and at least the connections one ranking holds at once, so that a
    // call waits for a connection rather than failing for want of a descriptor.
    static std::size_t redis_connections_within(std::size_t descriptors);

    ClientStats();
    // `redis_connections`: how many Redis connections all calls together may hold open (at least
    // connections_per_ranking; std::invalid_argument otherwise).
    explicit ClientStats(Clock clock, std::size_t redis_connections = redis::RedisConnectionBudget::default_limit);

    boost::asio::awaitable<wire::MultiClientResponse> top(wire::TopRequest request, service::CallMetadata metadata,
                                                          std::shared_ptr<util::CallMemory> memory) const override;
    boost::asio::awaitable<wire::MultiClientResponse> over(wire::OverRequest request, service::CallMetadata metadata,
                                                           std::shared_ptr<util::CallMemory> memory) const override;
    boost::asio::awaitable<wire::SingleClientResponse> get(wire::ClientRequest request, service::CallMetadata metadata,
                                                           std::shared_ptr<util::CallMemory> memory) const override;
    boost::asio::awaitable<wire::BlockQueryResult> blocks(wire::BlockRequest request, service::CallMetadata metadata,
                                                          std::shared_ptr<util::CallMemory> memory) const override;

    // Why calls cannot be served now, or nothing: the configuration loads and Redis answers a PING
    // within readiness_bound, over a connection of the budget. Never carries the password.
    boost::asio::awaitable<std::optional<std::string>> readiness() const;
    static constexpr std::chrono::seconds readiness_bound{1};

    // The store's side of the metrics: the Redis budget, connection failures, temporary keys.
    std::shared_ptr<const metrics::Collector> store_metrics() const { return activity_; }

private:
    redis::LocalMoment current_moment() const;

    // The configured store client, its connections counted in this server's budget, its replies
    // charged to the call's `memory`.
    redis::StoreClient store_client_from_config(std::shared_ptr<util::CallMemory> memory) const;

    // The clients with at least 100 hits in the last five minutes, ranked by their recent virtual
    // host count and cut by `mode` at `limit`, each with its report: top and over.
    boost::asio::awaitable<wire::MultiClientResponse> ranked_clients(MultiClientMode mode, std::int32_t limit,
                                                                     std::shared_ptr<util::CallMemory> memory) const;

    Clock clock_;
    std::shared_ptr<redis::RedisConnectionBudget> redis_connections_;
    std::shared_ptr<StoreActivity> activity_;
};

}  // namespace quillmarsh::api::queries
