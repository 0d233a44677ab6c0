#pragma once
// What the HTTP/2 sessions of the process refused or ended, counted for the operator: streams
// beyond the stream limit, header lists over the cap, the GOAWAY frames a session sent for an
// error of the peer's, and the session's own faults. All rare events: one process-wide set of relaxed atomics, shared by the
// sessions.

#include <array>
#include <atomic>
#include <cstdint>

namespace quillmarsh::api::h2 {

struct ProtocolTally {
    // The HTTP/2 error codes a GOAWAY can carry that the tally keeps apart (NO_ERROR to
    // HTTP_1_1_REQUIRED); a code beyond them counts as the last.
    static constexpr std::size_t error_codes = 14;

    std::atomic<std::uint64_t> refused_streams{0};
    std::atomic<std::uint64_t> header_list_resets{0};
    // GOAWAY frames sent with an error code other than NO_ERROR, by code. A graceful GOAWAY
    // (NO_ERROR) is the connection's decision, counted by whoever asked for it.
    std::array<std::atomic<std::uint64_t>, error_codes> error_goaways{};
    // The session's own faults, where nghttp2 did not do what the session relies on; each ends what
    // it touched with INTERNAL_ERROR. The connection: its first frame out was not the server's
    // SETTINGS, so the stream limit was not advertised. The stream: its response was not submitted.
    std::atomic<std::uint64_t> unadvertised_stream_limits{0};
    std::atomic<std::uint64_t> unsubmitted_responses{0};

    void count_goaway(std::uint32_t error_code)
    {
        error_goaways[error_code < error_codes ? error_code : error_codes - 1].fetch_add(1, std::memory_order_relaxed);
    }
};

// The name HTTP/2 gives an error code, in lower case ("protocol_error", "enhance_your_calm").
const char* error_code_name(std::uint32_t error_code);

}  // namespace quillmarsh::api::h2
