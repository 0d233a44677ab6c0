#pragma once
// A well-behaved gRPC client on its own connection (the shared RawH2Client): asks `get` and reports
// the gRPC status, to see whether the server keeps answering while a hostile client works.

#include "h2_client/raw_h2_client.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qmabuse {

struct ProbeResult {
    std::optional<int> status;  // grpc-status; none when no answer came in time
    std::string message;        // grpc-message, or why there was no answer
    std::chrono::milliseconds took{0};

    // "0 (12 ms)", "14 "cannot connect ..." (3 ms)", "none: timed out (10000 ms)"
    std::string describe() const;
};

class Probe {
public:
    // Connects and waits up to `timeout` for the server's SETTINGS; throws when either fails.
    Probe(std::uint16_t port, std::string client_ip, std::chrono::milliseconds timeout);

    // One `get` on this connection, answered within `timeout` or reported as none; the connection
    // stays open for the next one.
    ProbeResult get(std::chrono::milliseconds timeout);

private:
    qm_test::RawH2Client client_;
    std::string client_ip_;
};

// A probe on a fresh connection, connecting and asking within `timeout`; failures are reported,
// not thrown.
ProbeResult probe_new_connection(std::uint16_t port, const std::string& client_ip, std::chrono::milliseconds timeout);

}  // namespace qmabuse
