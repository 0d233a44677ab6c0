#include "server/server_metrics.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace quillmarsh::api::server {

namespace {

using metrics::Exposition;
using metrics::Label;
using metrics::Type;

// Relaxed order is enough because each count is published by itself: no other data is read on the
// strength of its value.
std::uint64_t read(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// Adds one sample to a family that is already open: the caller first calls `out.family` with the
// same name, which gives the type and help text the samples share.
void by_reason(Exposition& out, std::string_view name, std::string_view reason, std::uint64_t value)
{
    const std::array<Label, 1> labels = {Label{"reason", reason}};
    out.sample(name, labels, value);
}

void by_kind(Exposition& out, std::string_view name, std::string_view kind, std::uint64_t value)
{
    const std::array<Label, 1> labels = {Label{"kind", kind}};
    out.sample(name, labels, value);
}

// GOAWAYs for these error codes are shown from the start; others once they happened.
constexpr std::array<std::uint32_t, 2> usual_goaway_codes = {1 /* PROTOCOL_ERROR */, 11 /* ENHANCE_YOUR_CALM */};

// Tells which error codes get a sample even at zero: code 1 gives true, while code 2 gives false
// and so stays out until one has been sent.
bool usual_goaway(std::uint32_t code)
{
    for (const std::uint32_t usual : usual_goaway_codes) {
        if (usual == code) {
            return true;
        }
    }
    return false;
}

}  // namespace

ServerMetrics::ServerMetrics(const ConnectionTickets& tickets, std::shared_ptr<const ConnectionHoldings> holdings,
                             std::shared_ptr<const RunSlots> run_slots, std::shared_ptr<const ConnectionEvents> events,
                             std::shared_ptr<const h2::ProtocolTally> protocol)
    : tickets_(tickets), holdings_(std::move(holdings)), run_slots_(std::move(run_slots)), events_(std::move(events)),
      protocol_(std::move(protocol))
{}

void ServerMetrics::collect(Exposition& out) const
{
    connections(out);
    http2(out);
    held(out);
    memory(out);
    operations(out);
}

void ServerMetrics::connections(Exposition& out) const
{
    // Open connections and their limit come from the same tickets object that does the counting,
    // so no second count has to be kept in step with it.
    out.single("quillmarsh_client_connections_open", Type::Gauge, "Client connections open now.", tickets_.taken());
    out.single("quillmarsh_client_connections_limit", Type::Gauge,
               "Client connections that may be open at once (their share of the descriptors); accepting pauses beyond.",
               tickets_.capacity());
    out.single("quillmarsh_client_connections_accepted_total", Type::Counter, "Client connections accepted.",
               read(events_->accepted));

    out.family("quillmarsh_accept_pauses_total", Type::Counter,
               "Times accepting paused: the client connections held their whole share of the descriptors "
               "(connection_limit), or an accept failed for want of descriptors or memory (out_of_resources).");
    // Both reasons are written even at zero, so the two series exist from the first scrape and a
    // first pause shows as a step from 0 to 1.
    by_reason(out, "quillmarsh_accept_pauses_total", "connection_limit", read(events_->paused_at_connection_limit));
    by_reason(out, "quillmarsh_accept_pauses_total", "out_of_resources", read(events_->paused_out_of_resources));

    out.family("quillmarsh_client_disconnects_total", Type::Counter,
               "Client connections the server ended: no client preface in time and idle connections (each after a "
               "GOAWAY), and peers that took no output for the write-stall timeout.");
    by_reason(out, "quillmarsh_client_disconnects_total", "preface_timeout", read(events_->preface_timeouts));
    by_reason(out, "quillmarsh_client_disconnects_total", "idle", read(events_->idle_timeouts));
    // Write stalls appear in this family alone. The two reasons above are also shown as GOAWAYs by
    // `http2`, from the same counters, so the two families must not be added together.
    by_reason(out, "quillmarsh_client_disconnects_total", "write_stall", read(events_->write_stalls));
}

void ServerMetrics::http2(Exposition& out) const
{
    out.single("quillmarsh_http2_streams_refused_total", Type::Counter,
               "HTTP/2 streams refused (REFUSED_STREAM) beyond the concurrent stream limit of their connection.",
               read(protocol_->refused_streams));
    out.single("quillmarsh_http2_header_list_resets_total", Type::Counter,
               "HTTP/2 streams reset for a header list over the advertised size.", read(protocol_->header_list_resets));

    out.family("quillmarsh_http2_goaways_total", Type::Counter,
               "GOAWAY frames sent, by reason: idle and preface_timeout (graceful), or the HTTP/2 error code of a "
               "peer's fault (enhance_your_calm: repeated oversized header lists).");
    by_reason(out, "quillmarsh_http2_goaways_total", "preface_timeout", read(events_->preface_timeouts));
    by_reason(out, "quillmarsh_http2_goaways_total", "idle", read(events_->idle_timeouts));
    for (std::uint32_t code = 1; code < h2::ProtocolTally::error_codes; ++code) {
        const std::uint64_t sent = read(protocol_->error_goaways[code]);
        if (sent > 0 || usual_goaway(code)) {
            by_reason(out, "quillmarsh_http2_goaways_total", h2::error_code_name(code), sent);
        }
    }

    out.family("quillmarsh_http2_internal_errors_total", Type::Counter,
               "HTTP/2 connections (stream_limit_not_advertised) and streams (response_not_submitted) the server "
               "ended with INTERNAL_ERROR because the HTTP/2 library did not do what the server relies on.");
    by_kind(out, "quillmarsh_http2_internal_errors_total", "stream_limit_not_advertised",
            read(protocol_->unadvertised_stream_limits));
    by_kind(out, "quillmarsh_http2_internal_errors_total", "response_not_submitted",
            read(protocol_->unsubmitted_responses));
}

void ServerMetrics::held(Exposition& out) const
{
    out.single("quillmarsh_request_buffered_bytes", Type::Gauge,
               "Request bytes received and buffered (their buffers' capacity), not yet handed to a call, all client "
               "connections together.",
               holdings_->request_bytes());
    out.single("quillmarsh_answer_waiting_bytes", Type::Gauge,
               "Answer bytes waiting for their peers to take them, all client connections together.",
               holdings_->answer_bytes());
    out.single("quillmarsh_held_bytes", Type::Gauge,
               "Bytes all client connections hold together (buffered requests and waiting answers), charged to the "
               "memory account.",
               holdings_->held());
    out.single("quillmarsh_held_limit_bytes", Type::Gauge,
               "The memory budget the connections' bytes are charged against (quillmarsh_memory_budget_bytes).",
               holdings_->account().budget());
    out.single("quillmarsh_held_reclaimed_connections_total", Type::Counter,
               "Client connections closed to give back held bytes while the memory account was spent.",
               holdings_->reclaimed());
}

void ServerMetrics::memory(Exposition& out) const
{
    const util::MemoryAccount& account = holdings_->account();
    out.single("quillmarsh_memory_account_bytes", Type::Gauge,
               "Everything charged to the memory account now: the connections' buffers and answers waiting, and the "
               "running calls' working memory.",
               account.charged());
    out.single("quillmarsh_memory_calls_bytes", Type::Gauge,
               "The part of the memory account that running calls hold (replies, tallies, the response and its "
               "encoding).",
               account.calls_charged());
    out.single("quillmarsh_memory_budget_bytes", Type::Gauge,
               "The memory account's budget: at it no call starts but from the reserve, and the call holding the "
               "most fails when running calls would pass it.",
               account.budget());
    out.single("quillmarsh_memory_reserve_starts_total", Type::Counter,
               "Times the reserve for one call at a time went to a connection while the memory account was spent.",
               holdings_->reserve_starts());
    out.family("quillmarsh_calls_failed_for_memory_total", Type::Counter,
               "Calls failed with status 8 for memory: their working memory passed the per-call cap (call_cap), or "
               "they held the most while running calls took the account past its budget (budget).");
    by_reason(out, "quillmarsh_calls_failed_for_memory_total", "call_cap", account.calls_failed_at_cap());
    by_reason(out, "quillmarsh_calls_failed_for_memory_total", "budget", account.calls_failed_for_budget());
}

void ServerMetrics::operations(Exposition& out) const
{
    out.single("quillmarsh_calls_running", Type::Gauge,
               "Calls whose operation holds one of the places for running calls.", run_slots_->running());
    out.single("quillmarsh_calls_running_limit", Type::Gauge,
               "The places for running calls, all connections together, with those kept for connections that have "
               "nothing running.",
               run_slots_->count() + run_slots_->kept_for_idle());
    out.single("quillmarsh_connections_waiting_for_a_place", Type::Gauge,
               "Client connections with a complete request waiting for a place to run.",
               run_slots_->waiting_connections());
}

}  // namespace quillmarsh::api::server
