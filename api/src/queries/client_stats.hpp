#pragma once
// The four queries of trafficstats.ClientData against the Redis store. Stateless: every call builds
// its configuration record, its store client and its connections, and releases them when it ends.

#include "quillmarsh/redis/local_moment.hpp"
#include "service/client_data.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillmarsh::api {

enum class MultiClientMode { Top, Over };

class ClientStats final : public ClientData {
public:
    // The source of the call moment; the program reads the host clock, tests pin a moment.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The largest look-back of blocks: 366 days.
    static constexpr std::uint32_t max_hours_back = 8784;

    ClientStats();
    explicit ClientStats(Clock clock);

    boost::asio::awaitable<wire::MultiClientResponse> top(wire::TopRequest request, front::Metadata metadata) const override;
    boost::asio::awaitable<wire::MultiClientResponse> over(wire::OverRequest request, front::Metadata metadata) const override;
    boost::asio::awaitable<wire::SingleClientResponse> get(wire::ClientRequest request, front::Metadata metadata) const override;
    boost::asio::awaitable<wire::BlockQueryResult> blocks(wire::BlockRequest request, front::Metadata metadata) const override;

    // One client's report over the five minutes before `moment` (the current moment when absent).
    boost::asio::awaitable<wire::SingleClientResponse> build_single_client_resp(
        std::string client, std::optional<redis::LocalMoment> moment) const;

    // The clients with at least 100 hits in the last five minutes, ranked by their recent virtual
    // host count and cut by `mode` at `limit`, each with its report.
    boost::asio::awaitable<wire::MultiClientResponse> build_multi_client_resp(MultiClientMode mode, std::int32_t limit) const;

private:
    redis::LocalMoment current_moment() const;

    Clock clock_;
};

}  // namespace quillmarsh::api
