#pragma once
// A well-behaved gRPC client on its own connection (nghttp2's client session): asks `get` and
// reports the gRPC status, to see whether the server keeps answering while a hostile client works.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct nghttp2_session;

namespace qmabuse {

struct ProbeResult {
    std::optional<int> status;  // grpc-status; none when no answer came in time
    std::string message;        // grpc-message, or why there was no answer
    std::chrono::milliseconds took{0};

    // "0 (12 ms)", "14 (cannot connect ...) (3 ms)", "none: timed out after 10000 ms"
    std::string describe() const;
};

class Probe {
public:
    Probe(std::uint16_t port, std::string client_ip);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // One `get` on this connection; the connection stays open for the next one.
    ProbeResult get(std::chrono::milliseconds timeout);

    struct Call;

private:
    bool exchange(std::chrono::steady_clock::time_point until, const Call& call);

    int fd_ = -1;
    nghttp2_session* session_ = nullptr;
    std::string client_ip_;
    std::string failure_;
};

// A probe on a fresh connection; connection failures are reported, not thrown.
ProbeResult probe_new_connection(std::uint16_t port, const std::string& client_ip, std::chrono::milliseconds timeout);

}  // namespace qmabuse
