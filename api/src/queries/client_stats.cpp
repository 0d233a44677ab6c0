#include "queries/client_stats.hpp"

#include <utility>

namespace quillmarsh::api {

ClientStats::ClientStats() : ClientStats([] { return std::chrono::system_clock::now(); }) {}

ClientStats::ClientStats(Clock clock) : clock_(std::move(clock)) {}

redis::LocalMoment ClientStats::current_moment() const
{
    return redis::LocalMoment::at(clock_());
}

boost::asio::awaitable<wire::MultiClientResponse> ClientStats::top(wire::TopRequest request, front::Metadata) const
{
    co_return co_await build_multi_client_resp(MultiClientMode::Top, request.max_results);
}

boost::asio::awaitable<wire::MultiClientResponse> ClientStats::over(wire::OverRequest request, front::Metadata) const
{
    co_return co_await build_multi_client_resp(MultiClientMode::Over, request.over);
}

boost::asio::awaitable<wire::SingleClientResponse> ClientStats::get(wire::ClientRequest request, front::Metadata) const
{
    co_return co_await build_single_client_resp(std::move(request.client_ip), std::nullopt);
}

}  // namespace quillmarsh::api
