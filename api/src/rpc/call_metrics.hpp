#pragma once
// Every call, counted with the names and labels of the gRPC ecosystem's Prometheus middleware, so
// that its dashboards and alerts work unchanged: grpc_server_started_total and
// grpc_server_handling_seconds by grpc_type, grpc_service and grpc_method, and
// grpc_server_handled_total by those and grpc_code, and grpc_server_msg_received_total and
// grpc_server_msg_sent_total by the first three. A call starts when its request headers have
// arrived and is handled when its answer goes out, or when its stream or connection ends first
// (then as Canceled, as gRPC reports a call its client gave up). Calls to paths that are not served
// count too, under grpc_method "unknown": with the service's name when the path is under its prefix,
// and grpc_service "unknown" otherwise, so a client cannot make up label values.
//
// The counters are kept per thread shard (metrics/thread_shard.hpp) and summed at scrape time: a
// call adds to counters only its own worker writes, with relaxed atomics and no lock.

#include "metrics/collector.hpp"
#include "rpc/router.hpp"
#include "rpc/status.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::api::rpc {

class CallMetrics final : public metrics::Collector {
public:
    // Upper bounds of the handling-time histogram, in seconds: the middleware's usual buckets with
    // three more below 5 ms, where a `get` on a nearby Redis ends.
    static constexpr std::array<double, 14> handling_seconds_bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                       0.1,    0.25,  0.5,    1,     2.5,  5,     10};

    // One row per method the router names, one per service for its paths not served, and one
    // for all other paths.
    explicit CallMetrics(const Router& router);
    ~CallMetrics() override;

    // The row of a call, from where its router placed it.
    std::size_t row_of(const RouteLabel& label) const;
    void started(std::size_t row);
    void handled(std::size_t row, StatusCode code, std::chrono::steady_clock::duration took);
    void messages_received(std::size_t row, std::uint64_t count);
    void message_sent(std::size_t row);

    void collect(metrics::Exposition& out) const override;

private:
    struct Row {
        std::string service;
        std::string method;
        std::string path;  // the method's path; the service's prefix for its paths not served
        bool served = false;
    };
    template <typename Count>
    struct RowCounts;
    using Counters = RowCounts<std::atomic<std::uint64_t>>;  // a row of one shard, written by its thread
    using Totals = RowCounts<std::uint64_t>;                 // a row summed over the shards
    struct Shard;

    // The row's counters in the calling thread's shard.
    Counters& counters(std::size_t row);
    Totals totals(std::size_t row) const;

    // The served methods, then one row per service for its paths not served, then the rest.
    std::vector<Row> rows_;
    std::size_t first_unserved_row_ = 0;
    std::size_t elsewhere_row_ = 0;
    std::unique_ptr<Shard[]> shards_;
};

// One stream's call in CallMetrics, from its request headers to its end. A record that dies
// without end() (its stream reset, its connection gone) ends as Canceled.
class CallRecord {
public:
    // No call yet: its stream's request headers have not ended.
    CallRecord() = default;
    CallRecord(CallMetrics& metrics, const RouteLabel& label);
    CallRecord(CallRecord&& other) noexcept;
    CallRecord& operator=(CallRecord&& other) noexcept;
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;
    ~CallRecord();

    // Request messages of the call decoded (each one counts, the first and any later ones).
    void messages_received(std::uint64_t count);
    // The call is answered with `code`; only the first end counts.
    void end(StatusCode code);
    // The same, with the response message when the answer carries one.
    void end(StatusCode code, bool message_sent);

private:
    CallMetrics* metrics_ = nullptr;  // none before the call and once it has ended
    std::size_t row_ = 0;
    std::chrono::steady_clock::time_point started_at_;
};

}  // namespace quillmarsh::api::rpc
