#pragma once
// The server's own metrics, read at scrape time from their owners: client connections and the
// accept loop, what HTTP/2 refused and ended, why the server ended connections, the memory
// account (what the connections hold, what the calls hold, against the budget) and the run slots of
// running calls.

#include "h2/protocol_tally.hpp"
#include "metrics/collector.hpp"
#include "server/connection_events.hpp"
#include "server/connection_holdings.hpp"
#include "server/connection_tickets.hpp"
#include "server/run_slots.hpp"

#include <memory>

namespace quillmarsh::api::server {

class ServerMetrics final : public metrics::Collector {
public:
    // `tickets` must outlive this.
    ServerMetrics(const ConnectionTickets& tickets, std::shared_ptr<const ConnectionHoldings> holdings,
                  std::shared_ptr<const RunSlots> run_slots, std::shared_ptr<const ConnectionEvents> events,
                  std::shared_ptr<const h2::ProtocolTally> protocol);

    void collect(metrics::Exposition& out) const override;

private:
    void connections(metrics::Exposition& out) const;
    void http2(metrics::Exposition& out) const;
    void held(metrics::Exposition& out) const;
    void memory(metrics::Exposition& out) const;
    void operations(metrics::Exposition& out) const;

    const ConnectionTickets& tickets_;
    std::shared_ptr<const ConnectionHoldings> holdings_;
    std::shared_ptr<const RunSlots> run_slots_;
    std::shared_ptr<const ConnectionEvents> events_;
    std::shared_ptr<const h2::ProtocolTally> protocol_;
};

}  // namespace quillmarsh::api::server
