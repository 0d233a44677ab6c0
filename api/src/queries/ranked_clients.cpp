// top and over: the clients of the last five minutes with at least 100 hits, ranked by how many
// virtual hosts they reached in the last 300 seconds, each listed with its report.

#include "queries/client_stats.hpp"
#include "queries/ranking.hpp"
#include "queries/store_access.hpp"
#include "queries/store_commands.hpp"
#include "queries/temp_key.hpp"

#include "quillmarsh/redis/client_key.hpp"
#include "quillmarsh/redis/store_connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quillmarsh::api {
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

boost::asio::awaitable<void> union_with_expiry(
    redis::StoreConnection& connection, redis::StoreClient store, std::string temp, std::vector<std::string> minute_keys)
{
    co_await connection.integer(union_command(temp, minute_keys));
    co_await redis::send_one_shot(std::move(store), expiry_command(std::move(temp)));
}

// Once the union may exist its expiry must be set, or a call cancelled in between would leave the
// key in the store for good: the pair runs to its end, out of reach of the call's cancellation,
// which then takes effect at the next command.
boost::asio::awaitable<void> shielded_union_with_expiry(
    redis::StoreConnection& connection, redis::StoreClient store, std::string temp, std::vector<std::string> minute_keys)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::co_spawn(executor,
        union_with_expiry(connection, std::move(store), std::move(temp), std::move(minute_keys)),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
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

boost::asio::awaitable<wire::MultiClientResponse> ClientStats::build_multi_client_resp(
    MultiClientMode mode, std::int32_t limit) const
{
    const std::string temp = make_temp_key();
    const redis::StoreClient store = store_client_from_config();
    redis::StoreConnection connection = co_await redis::StoreConnection::open(store);
    const redis::LocalMoment at = current_moment();
    std::vector<std::string> minute_keys = minute_hit_keys(at);

    co_await shielded_union_with_expiry(connection, store, temp, std::move(minute_keys));
    const redis::CountsByText candidates = co_await connection.counts_by_text(candidates_command(temp));
    co_await redis::send_one_shot(store, delete_command(temp));
    std::vector<std::string> clients = candidate_list(candidates);
    const std::vector<std::uint64_t> counts = co_await connection.counts(window_count_command(clients, at));

    const std::vector<RankedClient> ranking = rank_candidates(std::move(clients), counts);
    const std::size_t listed = admitted_count(ranking, mode, limit);
    wire::MultiClientResponse answer;
    answer.clients.reserve(listed);
    // Every report describes the ranking's moment, however long the reports take.
    for (std::size_t position = 0; position < listed; ++position) {
        wire::SingleClientResponse report = co_await build_single_client_resp(ranking[position].client, at);
        answer.clients.push_back(std::move(report));
    }
    co_return answer;
}

}  // namespace quillmarsh::api
