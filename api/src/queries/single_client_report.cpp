// get, and every per-client report of top and over: five whole minutes of tallies and the virtual
// hosts of the last 300 seconds, sixteen commands one after another over the call's connection.

#include "queries/client_stats.hpp"
#include "queries/store_access.hpp"
#include "queries/store_commands.hpp"

#include "quillmarsh/redis/client_key.hpp"
#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/redis/tallies.hpp"

#include <utility>

namespace quillmarsh::api {
namespace {

constexpr int minutes_reported = 5;

}  // namespace

boost::asio::awaitable<wire::SingleClientResponse>
ClientStats::client_report(std::string client, std::optional<redis::LocalMoment> moment,
                           std::shared_ptr<redis::SlotSource> slots) const
{
    const redis::LocalMoment at = moment ? *moment : current_moment();
    redis::StoreClient store = configured_store_client(std::move(slots), activity_->tally());
    const redis::RedisClientKey current = redis::RedisClientKey::make(client, at, redis::KeyForm::Ordinary);
    redis::StoreConnection connection = co_await redis::StoreConnection::open(std::move(store));

    redis::StringCount user_agents;
    redis::StringCount urls;
    redis::ClassMap classes;
    // The moment's own minute is still being written, so the report starts one minute back.
    for (int i = 1; i <= minutes_reported; ++i) {
        const redis::RedisClientKey minute =
            redis::RedisClientKey::make(client, at.shifted_back(std::chrono::minutes(i)), redis::KeyForm::Ordinary);
        co_await classes.fetch_classification_scores(connection, minute.classes_key);
        co_await connection.add_counts_by_text(minute_tally_command(minute.ua_key), user_agents.counts);
        co_await connection.add_counts_by_text(minute_tally_command(minute.urls_key), urls.counts);
    }
    std::vector<std::string> vhosts =
        co_await connection.texts(vhosts_window_command(current.vhosts_key, at.unix_seconds()));

    wire::SingleClientResponse report;
    report.ip = std::move(client);
    report.classes = classes.stringify_keys();
    report.urls = std::move(urls.counts);
    report.vhosts = std::move(vhosts);
    report.user_agents = std::move(user_agents.counts);
    co_return report;
}

}  // namespace quillmarsh::api
