#pragma once
// Handlers of the gRPC layer's and the server's tests, served under the service prefix:
//   get     echoes its first request message (a ClientRequest reads as a SingleClientResponse);
//           a message starting with 0xFF fails to decode
//   top     waits TopRequest.max_results milliseconds, then answers an empty message; records
//           whether its wait ended or was cancelled
//   over    fails with an oversized-response status in the trailers
//   blocks  answers the "x-" metadata it was given, as "name=value;" text
//   status  fails headers-only with a message that needs percent-encoding
//   throw   its operation throws
//   throwing-decoder  its decoder throws
//   throwing-router   routing it throws (not a method: no name of the router's)
//   large   answers a message of large_answer_bytes
//   hog     charges TopRequest.max_results MiB to the call's working memory, 1 MiB at a time, then
//           holds it until cancelled (at most hog_hold), then answers an empty message; a charge
//           the account refuses ends it with the account's failure

#include "rpc/router.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm_test {

inline constexpr const char* status_path_message = "bad 100% \xC3\xA9\n";
inline constexpr std::size_t large_answer_bytes = 1024 * 1024;
inline constexpr std::chrono::seconds hog_hold{20};

// What the handlers saw, shared with the test thread.
class Probe {
public:
    void record_wait_end(bool cancelled);
    // Blocks until `count` waits have ended (or the timeout passes); returns how many were cancelled.
    std::optional<int> await_wait_ends(int count, std::chrono::milliseconds timeout);

    // An operation began; a hog began or stopped holding what it charged.
    void record_invocation();
    void record_hog_holding(bool holding);
    // Blocks until `holds` is true of what the handlers saw (or the timeout passes); true if it is.
    bool await(const std::function<bool(const Probe&)>& holds, std::chrono::milliseconds timeout);

    std::atomic<int> invocations{0};
    std::atomic<int> hogs_holding{0};  // hogs that charged all they asked for and hold it
    std::atomic<int> decoded_messages{0};

private:
    // Wakes the waiters after a change to the counts above.
    void changed();

    std::mutex mutex_;
    std::condition_variable changed_;
    int ended_ = 0;
    int cancelled_ = 0;
};

class TestRouter : public quillmarsh::api::rpc::Router {
public:
    std::string_view path_prefix() const override { return "/trafficstats.ClientData/"; }
    quillmarsh::api::rpc::Route route(std::string_view path) const override;
    std::span<const std::string_view> method_names() const override;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();

private:
    std::unique_ptr<quillmarsh::api::rpc::UnaryHandler> handler_for(std::string_view path) const;
};

}  // namespace qm_test
