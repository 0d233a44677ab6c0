#include "rpc/call_metrics.hpp"

#include "metrics/thread_shard.hpp"
#include "rpc/status_names.hpp"

#include <algorithm>
#include <utility>

namespace quillmarsh::api::rpc {

namespace {

constexpr std::string_view grpc_type = "unary";
constexpr std::string_view not_served = "unknown";

// The counters of one row, in this order within a shard.
constexpr std::size_t started_slot = 0;
constexpr std::size_t first_handled_slot = started_slot + 1;
constexpr std::size_t first_bucket_slot = first_handled_slot + status_code_count;
constexpr std::size_t bucket_count = CallMetrics::handling_seconds_bounds.size() + 1;  // and one above the last
constexpr std::size_t sum_slot = first_bucket_slot + bucket_count;                     // nanoseconds
constexpr std::size_t received_slot = sum_slot + 1;                                    // request messages decoded
constexpr std::size_t sent_slot = received_slot + 1;  // response messages handed to the connection
constexpr std::size_t slots_per_row = sent_slot + 1;

std::string service_of(std::string_view prefix)
{
    while (prefix.starts_with('/')) {
        prefix.remove_prefix(1);
    }
    while (prefix.ends_with('/')) {
        prefix.remove_suffix(1);
    }
    return std::string(prefix);
}

std::size_t bucket_of(std::chrono::steady_clock::duration took)
{
    const double seconds = std::chrono::duration<double>(took).count();
    const auto& bounds = CallMetrics::handling_seconds_bounds;
    return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
}

}  // namespace

struct alignas(64) CallMetrics::Shard {
    std::unique_ptr<std::atomic<std::uint64_t>[]> counters;
};

struct CallMetrics::Totals {
    std::uint64_t started = 0;
    std::array<std::uint64_t, status_code_count> handled{};
    std::array<std::uint64_t, bucket_count> buckets{};
    std::uint64_t sum_nanoseconds = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

CallMetrics::CallMetrics(const Router& router) : shards_(std::make_unique<Shard[]>(metrics::thread_shards))
{
    std::vector<std::string> services;
    auto know_service = [&services](std::string service) {
        if (!service.empty() && std::find(services.begin(), services.end(), service) == services.end()) {
            services.push_back(std::move(service));
        }
    };
    know_service(service_of(router.path_prefix()));
    for (std::string& path : router.method_paths()) {
        const std::size_t slash = path.rfind('/');
        std::string service = service_of(std::string_view(path).substr(0, slash));
        rows_.push_back(Row{service, path.substr(slash + 1), std::move(path), true});
        know_service(std::move(service));
    }
    first_unserved_row_ = rows_.size();
    for (std::string& service : services) {
        std::string prefix = "/" + service + "/";
        rows_.push_back(Row{std::move(service), std::string(not_served), std::move(prefix), false});
    }
    elsewhere_row_ = rows_.size();
    rows_.push_back(Row{std::string(not_served), std::string(not_served), {}, false});
    for (std::size_t shard = 0; shard < metrics::thread_shards; ++shard) {
        shards_[shard].counters.reset(new std::atomic<std::uint64_t>[rows_.size() * slots_per_row]());
    }
}

CallMetrics::~CallMetrics() = default;

// The served rows are the router's method_paths() in order, so a method's index is its row.
std::size_t CallMetrics::row_of(const RouteLabel& label) const
{
    if (label.method < first_unserved_row_) {
        return label.method;
    }
    for (std::size_t row = first_unserved_row_; row < elsewhere_row_; ++row) {
        if (rows_[row].path == label.service_prefix) {
            return row;
        }
    }
    return elsewhere_row_;
}

std::atomic<std::uint64_t>& CallMetrics::counter(std::size_t shard, std::size_t row, std::size_t slot) const
{
    return shards_[shard].counters[row * slots_per_row + slot];
}

void CallMetrics::started(std::size_t row)
{
    counter(metrics::this_thread_shard(), row, started_slot).fetch_add(1, std::memory_order_relaxed);
}

void CallMetrics::messages_received(std::size_t row, std::uint64_t count)
{
    counter(metrics::this_thread_shard(), row, received_slot).fetch_add(count, std::memory_order_relaxed);
}

void CallMetrics::message_sent(std::size_t row)
{
    counter(metrics::this_thread_shard(), row, sent_slot).fetch_add(1, std::memory_order_relaxed);
}

void CallMetrics::handled(std::size_t row, StatusCode code, std::chrono::steady_clock::duration took)
{
    const std::size_t shard = metrics::this_thread_shard();
    const auto code_index = std::clamp(static_cast<int>(code), 0, status_code_count - 1);
    counter(shard, row, first_handled_slot + static_cast<std::size_t>(code_index))
        .fetch_add(1, std::memory_order_relaxed);
    counter(shard, row, first_bucket_slot + bucket_of(took)).fetch_add(1, std::memory_order_relaxed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    counter(shard, row, sum_slot)
        .fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)), std::memory_order_relaxed);
}

// The handled counters are read before the started ones, so a scrape never shows more calls
// handled than started.
CallMetrics::Totals CallMetrics::totals(std::size_t row) const
{
    Totals totals;
    for (std::size_t shard = 0; shard < metrics::thread_shards; ++shard) {
        for (std::size_t code = 0; code < totals.handled.size(); ++code) {
            totals.handled[code] += counter(shard, row, first_handled_slot + code).load(std::memory_order_relaxed);
        }
        for (std::size_t bucket = 0; bucket < bucket_count; ++bucket) {
            totals.buckets[bucket] += counter(shard, row, first_bucket_slot + bucket).load(std::memory_order_relaxed);
        }
        totals.sum_nanoseconds += counter(shard, row, sum_slot).load(std::memory_order_relaxed);
        totals.received += counter(shard, row, received_slot).load(std::memory_order_relaxed);
        totals.sent += counter(shard, row, sent_slot).load(std::memory_order_relaxed);
    }
    for (std::size_t shard = 0; shard < metrics::thread_shards; ++shard) {
        totals.started += counter(shard, row, started_slot).load(std::memory_order_relaxed);
    }
    return totals;
}

// The served methods are shown with every code from the start, as the middleware initialises
// them; a row of paths not served only once such a call came, and with the codes it got.
void CallMetrics::collect(metrics::Exposition& out) const
{
    std::vector<Totals> all;
    all.reserve(rows_.size());
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        all.push_back(totals(row));
    }
    auto shown = [&](std::size_t row) { return rows_[row].served || all[row].started > 0; };
    auto labels = [&](std::size_t row) {
        return std::array<metrics::Label, 3>{metrics::Label{"grpc_type", grpc_type},
                                             metrics::Label{"grpc_service", rows_[row].service},
                                             metrics::Label{"grpc_method", rows_[row].method}};
    };

    out.family("grpc_server_started_total", metrics::Type::Counter, "Total number of RPCs started on the server.");
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (shown(row)) {
            out.sample("grpc_server_started_total", labels(row), all[row].started);
        }
    }

    out.family("grpc_server_handled_total", metrics::Type::Counter,
               "Total number of RPCs completed on the server, regardless of success or failure.");
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (!shown(row)) {
            continue;
        }
        const auto base = labels(row);
        for (int code = 0; code < status_code_count; ++code) {
            const std::uint64_t count = all[row].handled[static_cast<std::size_t>(code)];
            if (count == 0 && !rows_[row].served) {
                continue;
            }
            const std::array<metrics::Label, 4> with_code = {
                base[0], base[1], base[2], {"grpc_code", status_code_name(StatusCode(code))}};
            out.sample("grpc_server_handled_total", with_code, count);
        }
    }

    out.family("grpc_server_msg_received_total", metrics::Type::Counter,
               "Total number of RPC stream messages received on the server.");
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (shown(row)) {
            out.sample("grpc_server_msg_received_total", labels(row), all[row].received);
        }
    }

    out.family("grpc_server_msg_sent_total", metrics::Type::Counter,
               "Total number of gRPC stream messages sent by the server.");
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (shown(row)) {
            out.sample("grpc_server_msg_sent_total", labels(row), all[row].sent);
        }
    }

    out.family("grpc_server_handling_seconds", metrics::Type::Histogram,
               "Histogram of response latency (seconds) of gRPC that had been application-level handled by the "
               "server.");
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (shown(row)) {
            out.histogram("grpc_server_handling_seconds", labels(row), handling_seconds_bounds, all[row].buckets,
                          static_cast<double>(all[row].sum_nanoseconds) / 1e9);
        }
    }
}

CallRecord::CallRecord(CallMetrics& metrics, const RouteLabel& label)
    : metrics_(&metrics), row_(metrics.row_of(label)), started_at_(std::chrono::steady_clock::now())
{
    metrics_->started(row_);
}

CallRecord::CallRecord(CallRecord&& other) noexcept
    : metrics_(std::exchange(other.metrics_, nullptr)), row_(other.row_), started_at_(other.started_at_)
{}

CallRecord& CallRecord::operator=(CallRecord&& other) noexcept
{
    if (this != &other) {
        end(StatusCode::Cancelled);
        metrics_ = std::exchange(other.metrics_, nullptr);
        row_ = other.row_;
        started_at_ = other.started_at_;
    }
    return *this;
}

CallRecord::~CallRecord() { end(StatusCode::Cancelled); }

void CallRecord::messages_received(std::uint64_t count)
{
    if (metrics_ != nullptr && count > 0) {
        metrics_->messages_received(row_, count);
    }
}

void CallRecord::end(StatusCode code, bool message_sent)
{
    if (metrics_ != nullptr && message_sent) {
        metrics_->message_sent(row_);
    }
    end(code);
}

void CallRecord::end(StatusCode code)
{
    if (metrics_ == nullptr) {
        return;
    }
    std::exchange(metrics_, nullptr)->handled(row_, code, std::chrono::steady_clock::now() - started_at_);
}

}  // namespace quillmarsh::api::rpc
