// Readiness: whether a call could be served now. The configuration must load and Redis must answer
// a PING over a connection of the calls' budget, all within ClientStats::readiness_bound. The
// reason for "not ready" goes to whoever probes, so it is made of the configuration's and the
// store's own messages, which name the Redis endpoint but never the password.

#include "queries/client_stats.hpp"
#include "queries/store_access.hpp"

#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/redis/store_error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ostream>
#include <streambuf>
#include <variant>

namespace quillmarsh::api::queries {
namespace {

namespace asio = boost::asio;

// How far a check got, for the reason when the bound passes first.
struct CheckProgress {
    enum class Step { Configuration, Budget, Ping } step = Step::Configuration;
    std::string endpoint;
};

// The global whitelist lines of the configuration are for the queries' record, not for each probe.
class DiscardingBuffer final : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

redis::Command ping_command() { return {"PING"}; }

std::string bound_text() { return std::to_string(ClientStats::readiness_bound.count()) + " s"; }

std::string late_reason(const CheckProgress& progress, const redis::RedisConnectionBudget& budget)
{
    switch (progress.step) {
        case CheckProgress::Step::Configuration: return "the configuration did not load within " + bound_text();
        case CheckProgress::Step::Budget:
            return "no Redis connection of the budget came free within " + bound_text() + " ("
                   + std::to_string(budget.in_use()) + " of " + std::to_string(budget.limit()) + " in use)";
        case CheckProgress::Step::Ping: break;
    }
    return "Redis at " + progress.endpoint + " did not answer a PING within " + bound_text();
}

// The store client of the configuration as a call would make it, or why there is none.
std::variant<redis::StoreClient, std::string> configured_store(std::shared_ptr<redis::StoreTally> tally)
{
    try {
        DiscardingBuffer discard;
        std::ostream whitelist_out(&discard);
        redis::StoreClient store = configured_store_client(nullptr, std::move(tally), whitelist_out);
        store.memory = housekeeping_memory();
        return store;
    } catch (const std::exception& error) {
        return "configuration: " + std::string(error.what());
    }
}

// Never throws: the race against the bound waits for the first branch that succeeds.
asio::awaitable<std::optional<std::string>> check_store(std::shared_ptr<redis::RedisConnectionBudget> budget,
                                                        std::shared_ptr<redis::StoreTally> tally,
                                                        std::shared_ptr<CheckProgress> progress)
{
    auto configured = configured_store(std::move(tally));
    if (auto* problem = std::get_if<std::string>(&configured)) {
        co_return std::move(*problem);
    }
    redis::StoreClient store = std::get<redis::StoreClient>(std::move(configured));
    progress->endpoint = redis::describe_endpoint(store);
    try {
        progress->step = CheckProgress::Step::Budget;
        store.slots = co_await budget->reserve(1);
        progress->step = CheckProgress::Step::Ping;
        redis::StoreConnection connection = co_await redis::StoreConnection::open(store);
        const redis::Reply reply = co_await connection.command(ping_command());
        if (reply.kind != redis::Reply::Kind::Status || reply.text != "PONG") {
            co_return "Redis at " + progress->endpoint + " did not answer PING with PONG";
        }
        co_return std::nullopt;
    } catch (const std::exception& error) {
        // The store's messages name the endpoint already; an error reply (LOADING, NOAUTH) does not.
        std::string message = error.what();
        if (message.find(progress->endpoint) == std::string::npos) {
            message = "Redis at " + progress->endpoint + ": " + message;
        }
        co_return message;
    }
}

}  // namespace

asio::awaitable<std::optional<std::string>> ClientStats::readiness() const
{
    using namespace asio::experimental::awaitable_operators;
    auto progress = std::make_shared<CheckProgress>();
    asio::steady_timer bound(co_await asio::this_coro::executor, readiness_bound);
    auto outcome = co_await (check_store(redis_connections_, activity_->tally(), progress)
                             || bound.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
        co_return std::get<0>(std::move(outcome));
    }
    co_return late_reason(*progress, *redis_connections_);
}

}  // namespace quillmarsh::api::queries
