// top and over: the clients of the last five minutes with at least 100 hits, ranked by how many
// virtual hosts they reached in the last 300 seconds, each listed with its report.

#include "queries/client_stats.hpp"
#include "queries/ranking.hpp"
#include "queries/single_client_report.hpp"
#include "queries/store_access.hpp"
#include "queries/store_commands.hpp"
#include "queries/temp_key.hpp"
#include "queries/temp_key_cleanup.hpp"

#include "quillmarsh/redis/client_key.hpp"
#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/util/memory_charge.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace quillmarsh::api::queries {
namespace {

constexpr int minutes_ranked = 5;

// The hit sets of the five whole minutes before `moment`, oldest first.
std::vector<std::string> minute_hit_keys(const redis::LocalMoment& moment)
{
    std::vector<std::string> keys(minutes_ranked);
    for (int i = 1; i <= minutes_ranked; ++i) {
        keys[minutes_ranked - i] = redis::minute_hits_key(moment.shifted_back(std::chrono::minutes(i)));
    }
    return keys;
}

// Trying a housekeeping command on the call's own connection when its one-shot could not deliver
// it. Its failure does not fail the call (a lost connection is noticed by the next step).
boost::asio::awaitable<bool> on_own_connection(redis::StoreConnection& connection, redis::Command command)
{
    bool delivered = false;
    try {
        co_await connection.ignore(std::move(command));
        delivered = true;
    } catch (const redis::StoreError&) {
    }
    co_return delivered;
}

// The expiry goes over a connection of its own. When that cannot deliver it (no connection, or a
// store that refuses NX) the call's own connection carries a plain EXPIRE: the key is this call's
// and has no expiry yet, so NX would change nothing.
boost::asio::awaitable<void> expire_temp_key(redis::StoreConnection& connection, redis::StoreClient store,
                                             std::string temp)
{
    // Results are named before they are tested: GCC 12 mishandles temporaries of a co_await in a
    // condition.
    const bool expired = co_await redis::send_one_shot(std::move(store), expiry_command(temp));
    if (!expired) {
        co_await on_own_connection(connection, fallback_expiry_command(std::move(temp)));
    }
}

// True once the key is gone.
boost::asio::awaitable<bool> delete_temp_key(redis::StoreConnection& connection, redis::StoreClient store,
                                             std::string temp)
{
    bool deleted = co_await redis::send_one_shot(std::move(store), delete_command(temp));
    if (!deleted) {
        deleted = co_await on_own_connection(connection, delete_command(std::move(temp)));
    }
    co_return deleted;
}

std::vector<std::string> candidate_list(const redis::CountsByText& candidates)
{
    std::vector<std::string> clients;
    clients.reserve(candidates.size());
    for (const auto& [client, hits] : candidates) {
        clients.push_back(client);
    }
    return clients;
}

}  // namespace

boost::asio::awaitable<wire::MultiClientResponse>
ClientStats::ranked_clients(MultiClientMode mode, std::int32_t limit, std::shared_ptr<util::CallMemory> memory) const
{
    const std::string temp = make_temp_key();
    redis::StoreClient store = store_client_from_config(memory);
    // The call's connection, its one-shots and its reports are served from slots it holds: it never
    // waits for a slot while holding one.
    store.slots = co_await redis_connections_->reserve(connections_per_ranking);
    TempKeyCleanup cleanup(co_await boost::asio::this_coro::executor, store, temp, activity_);
    redis::StoreConnection connection = co_await redis::StoreConnection::open(store);
    const redis::LocalMoment at = current_moment();
    std::vector<std::string> minute_keys = minute_hit_keys(at);

    // The candidates and their ranking, held until the reports are built.
    util::MemoryCharge ranking_held(memory);
    cleanup.arm();
    co_await connection.integer(union_command(temp, minute_keys));
    activity_->temp_key_created();
    cleanup.made();
    co_await expire_temp_key(connection, store, temp);
    const redis::CountsByText candidates = co_await connection.counts_by_text(candidates_command(temp), ranking_held);
    const bool deleted = co_await delete_temp_key(connection, store, temp);
    if (deleted) {
        activity_->temp_key_deleted();
        cleanup.disarm();
    }
    std::vector<std::string> clients = candidate_list(candidates);
    ranking_held.add(util::text_list_bytes(clients));
    // The script's keys, one per candidate, are held while it runs.
    redis::Command count_command = window_count_command(clients, at);
    util::MemoryCharge command_held(memory);
    command_held.add(util::text_list_bytes(count_command));
    command_held.flush();
    const std::vector<std::uint64_t> counts = co_await connection.counts(std::move(count_command), ranking_held);
    command_held.clear();

    const std::vector<RankedClient> ranking = rank_candidates(std::move(clients), counts, candidates);
    ranking_held.add(ranking.capacity() * sizeof(RankedClient));
    const std::size_t listed = admitted_count(ranking, mode, limit);
    util::MemoryCharge reports(memory);
    wire::MultiClientResponse answer;
    answer.clients.reserve(listed);
    reports.add(listed * sizeof(wire::SingleClientResponse));
    // Every report describes the ranking's moment, however long the reports take.
    for (std::size_t position = 0; position < listed; ++position) {
        redis::StoreClient report_store = configured_store_client(store.slots, activity_->tally());
        report_store.memory = memory;
        wire::SingleClientResponse report =
            co_await single_client_report(std::move(report_store), ranking[position].client, at, reports);
        answer.clients.push_back(std::move(report));
    }
    reports.keep();  // the answer is encoded after this returns
    co_return answer;
}

}  // namespace quillmarsh::api::queries
