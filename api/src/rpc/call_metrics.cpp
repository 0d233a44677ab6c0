#include "rpc/call_metrics.hpp"

#include "metrics/thread_shard.hpp"
#include "rpc/status_names.hpp"

#include <algorithm>
#include <utility>

namespace quillmarsh::api::rpc {

namespace {

constexpr std::string_view grpc_type = "unary";
constexpr std::string_view not_served = "unknown";

constexpr std::size_t bucket_count = CallMetrics::handling_seconds_bounds.size() + 1;  // and one above the last

// Strips the slashes at both ends, so a prefix such as "/a.B/" gives the label "a.B"; a prefix of
// slashes alone gives an empty one.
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

// Finds the first bound not below the duration, so bounds are inclusive: exactly 0.0005 s falls in
// bucket 0, 0.003 s in bucket 3 (up to 0.005), and anything above 10 s gets index 14, the extra
// bucket past the last bound.
std::size_t bucket_of(std::chrono::steady_clock::duration took)
{
    const double seconds = std::chrono::duration<double>(took).count();
    const auto& bounds = CallMetrics::handling_seconds_bounds;
    return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
}

void add(std::uint64_t& total, const std::atomic<std::uint64_t>& counter)
{
    total += counter.load(std::memory_order_relaxed);
}

template <std::size_t N>
void add(std::array<std::uint64_t, N>& totals, const std::array<std::atomic<std::uint64_t>, N>& counters)
{
    for (std::size_t i = 0; i < N; ++i) {
        add(totals[i], counters[i]);
    }
}

void count_up(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1)
{
    counter.fetch_add(by, std::memory_order_relaxed);
}

}  // namespace

// The counts of one row, one definition for the counters a shard is written in and for the totals
// a scrape sums them into: each count has its name, each code and bucket its place in an array of
// its own.
template <typename Count>
struct CallMetrics::RowCounts {
    Count started{};
    std::array<Count, status_code_count> handled{};  // by status code
    std::array<Count, bucket_count> buckets{};       // by handling time
    Count sum_nanoseconds{};
    Count received{};  // request messages decoded
    Count sent{};      // response messages handed to the connection
};

struct alignas(64) CallMetrics::Shard {
    std::unique_ptr<Counters[]> rows;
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
        shards_[shard].rows = std::make_unique<Counters[]>(rows_.size());
    }
}

// Defined here because destroying the shards needs the complete Shard, which the header only
// declares.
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

CallMetrics::Counters& CallMetrics::counters(std::size_t row)
{
    return shards_[metrics::this_thread_shard()].rows[row];
}

void CallMetrics::started(std::size_t row) { count_up(counters(row).started); }

void CallMetrics::messages_received(std::size_t row, std::uint64_t messages)
{
    count_up(counters(row).received, messages);
}

void CallMetrics::message_sent(std::size_t row) { count_up(counters(row).sent); }

void CallMetrics::handled(std::size_t row, StatusCode code, std::chrono::steady_clock::duration took)
{
    Counters& counts = counters(row);
    const auto code_index = std::clamp(static_cast<int>(code), 0, status_code_count - 1);
    count_up(counts.handled[static_cast<std::size_t>(code_index)]);
    count_up(counts.buckets[bucket_of(took)]);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    count_up(counts.sum_nanoseconds, static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)));
}

// The handled counters are read before the started ones, so a scrape never shows more calls
// handled than started.
CallMetrics::Totals CallMetrics::totals(std::size_t row) const
{
    Totals totals;
    for (std::size_t shard = 0; shard < metrics::thread_shards; ++shard) {
        const Counters& counts = shards_[shard].rows[row];
        add(totals.handled, counts.handled);
        add(totals.buckets, counts.buckets);
        add(totals.sum_nanoseconds, counts.sum_nanoseconds);
        add(totals.received, counts.received);
        add(totals.sent, counts.sent);
    }
    for (std::size_t shard = 0; shard < metrics::thread_shards; ++shard) {
        add(totals.started, shards_[shard].rows[row].started);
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

// Taking the pointer leaves the source without metrics, so its destructor counts nothing and the
// call ends once, through the new record.
CallRecord::CallRecord(CallRecord&& other) noexcept
    : metrics_(std::exchange(other.metrics_, nullptr)), row_(other.row_), started_at_(other.started_at_)
{}

CallRecord& CallRecord::operator=(CallRecord&& other) noexcept
{
    if (this != &other) {
        // A call this record still held is ended before being overwritten, or it would stay
        // started and never handled. The self-assignment check keeps a record from ending its own
        // call.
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
    // The pointer is cleared as it is used, which turns later calls, including the destructor's,
    // into no-ops.
    std::exchange(metrics_, nullptr)->handled(row_, code, std::chrono::steady_clock::now() - started_at_);
}

}  // namespace quillmarsh::api::rpc
