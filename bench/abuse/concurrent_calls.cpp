// Many well-formed calls at once that read their answers, as a busy operator's tools would ask
// during an incident: each call on a connection of its own, its answer read to the end; counted by
// how each ended.

#include "cases.hpp"

#include "h2_client/grpc_messages.hpp"
#include "h2_client/raw_h2_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qmabuse {

using namespace qm_test;

namespace {

std::optional<std::string> status_field(const RawResponse& response, const std::string& name)
{
    if (auto value = response.header(name, true)) {
        return value;
    }
    return response.header(name);
}

// An answer is exact when its body is one gRPC message whose prefix gives the length that came.
bool one_whole_message(const std::vector<std::uint8_t>& body)
{
    if (body.size() < 5) {
        return false;
    }
    const std::size_t declared = (std::size_t{body[1]} << 24) | (std::size_t{body[2]} << 16)
                                 | (std::size_t{body[3]} << 8) | std::size_t{body[4]};
    return body[0] == 0 && declared + 5 == body.size();
}

// How one call ended, as a key to count: "status 0, exact answer", "status 8 "..."", "no answer: ...".
std::string outcome_of(const RawResponse& response, std::size_t& answer_bytes)
{
    const auto status = status_field(response, "grpc-status");
    if (!status) {
        return response.close_error_code != 0
                   ? "no status: stream reset, error code " + std::to_string(response.close_error_code)
                   : "no status";
    }
    if (*status == "0") {
        answer_bytes = response.body.size();
        return one_whole_message(response.body) ? "status 0, exact answer" : "status 0, answer not one whole message";
    }
    return "status " + *status + " \"" + status_field(response, "grpc-message").value_or("").substr(0, 120) + "\"";
}

std::string outcome_of_call(const CaseOptions& options, const Bytes& body, std::size_t& answer_bytes)
{
    const auto give_up = Clock::now() + options.limit;
    try {
        RawH2Client client(options.port, std::chrono::duration_cast<std::chrono::milliseconds>(options.limit));
        Headers extra;
        if (options.deadline.count() > 0) {
            extra.emplace_back("grpc-timeout", std::to_string(options.deadline.count()) + "m");
        }
        const auto stream = client.start_call(options.call_path, extra);
        client.send_data(stream, body, true);
        return outcome_of(client.await_response(stream, give_up), answer_bytes);
    } catch (const std::exception& error) {
        return std::string("no answer: ") + error.what();
    }
}

}  // namespace

Findings concurrent_calls(const CaseOptions& options, const During& during)
{
    const Bytes body =
        options.call_path.ends_with("/top") ? top_request(options.max_results) : get_request(options.client_ip);
    const auto start = Clock::now();
    std::mutex lock;
    std::map<std::string, std::size_t> outcomes;
    std::size_t largest_answer = 0;
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < options.count; ++i) {
        callers.emplace_back([&] {
            std::size_t answer_bytes = 0;
            const std::string outcome = outcome_of_call(options, body, answer_bytes);
            const std::lock_guard guard(lock);
            ++outcomes[outcome];
            largest_answer = std::max(largest_answer, answer_bytes);
        });
    }
    during();
    for (auto& caller : callers) {
        caller.join();
    }
    const auto ended = Clock::now();
    Findings findings{
        {"calls", std::to_string(options.count) + " x " + options.call_path},
        {"every call ended after",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ended - start).count()) + " ms"},
        {"largest answer (bytes)", std::to_string(largest_answer)}};
    for (const auto& [outcome, count] : outcomes) {
        findings.emplace_back("ended " + outcome, std::to_string(count));
    }
    return findings;
}

}  // namespace qmabuse
