// get, and every per-client report of top and over: five whole minutes of tallies and the virtual
// hosts of the last 300 seconds, sixteen commands one after another over the call's connection.

#include "queries/single_client_report.hpp"

#include "queries/store_commands.hpp"

#include "quillmarsh/redis/classification_values.hpp"
#include "quillmarsh/redis/client_key.hpp"
#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/redis/tallies.hpp"

#include <utility>

namespace quillmarsh::api::queries {
namespace {

constexpr int minutes_reported = 5;

// A minute's classes added to `classes`. A read that fails (a `_classes` key of another type, a lost
// connection) adds nothing and the report goes on, by design; cancellation still ends it.
boost::asio::awaitable<void> fetch_classification_scores(redis::StoreConnection& connection, std::string classes_key,
                                                         redis::ClassMap& classes)
{
    std::vector<redis::Reply> values;
    try {
        values = co_await connection.leading_values(classification_command(std::move(classes_key)),
                                                    redis::classification_field_order.size());
    } catch (const redis::StoreError&) {
        co_return;
    }
    redis::add_classification_values(classes, values);
}

}  // namespace

boost::asio::awaitable<wire::SingleClientResponse> single_client_report(redis::StoreClient store, std::string client,
                                                                        redis::LocalMoment at, util::MemoryCharge& held)
{
    redis::StoreConnection connection = co_await redis::StoreConnection::open(std::move(store));

    redis::StringCount user_agents;
    redis::StringCount urls;
    redis::ClassMap classes;
    // The moment's own minute is still being written, so the report starts one minute back.
    for (int i = 1; i <= minutes_reported; ++i) {
        redis::MinuteReportKeys minute = redis::minute_report_keys(client, at.shifted_back(std::chrono::minutes(i)));
        co_await fetch_classification_scores(connection, std::move(minute.classes_key), classes);
        co_await connection.add_counts_by_text(minute_tally_command(std::move(minute.ua_key)), user_agents.counts,
                                               held);
        co_await connection.add_counts_by_text(minute_tally_command(std::move(minute.urls_key)), urls.counts, held);
    }
    std::vector<std::string> vhosts =
        co_await connection.texts(vhosts_window_command(redis::vhosts_key(client), at.unix_seconds()), held);

    wire::SingleClientResponse report;
    report.ip = std::move(client);
    report.classes = classes.stringify_keys();
    report.urls = std::move(urls.counts);
    report.vhosts = std::move(vhosts);
    report.user_agents = std::move(user_agents.counts);
    co_return report;
}

}  // namespace quillmarsh::api::queries
