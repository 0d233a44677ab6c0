#include "probe.hpp"

#include "h2_client/grpc_messages.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace qmabuse {
namespace {

using qm_test::RawResponse;
using Clock = std::chrono::steady_clock;

// A status arrives in the trailers, or alone in the headers when there is no body.
std::optional<std::string> status_field(const RawResponse& response, const std::string& name)
{
    if (auto value = response.header(name, true)) {
        return value;
    }
    return response.header(name);
}

ProbeResult result_of(const RawResponse& response)
{
    ProbeResult result;
    if (const auto status = status_field(response, "grpc-status")) {
        result.status = std::atoi(status->c_str());
        result.message = status_field(response, "grpc-message").value_or("");
    } else if (response.close_error_code != 0) {
        result.message = "stream reset, error code " + std::to_string(response.close_error_code);
    } else {
        result.message = "no grpc-status";
    }
    return result;
}

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

std::string ProbeResult::describe() const
{
    const std::string time = std::to_string(took.count()) + " ms";
    if (!status) {
        return "none: " + message + " (" + time + ")";
    }
    if (*status == 0) {
        return "0 (" + time + ")";
    }
    return std::to_string(*status) + " \"" + message.substr(0, 80) + "\" (" + time + ")";
}

Probe::Probe(std::uint16_t port, std::string client_ip, std::chrono::milliseconds timeout)
    : client_(port, timeout), client_ip_(std::move(client_ip))
{}

ProbeResult Probe::get(std::chrono::milliseconds timeout)
{
    const auto start = Clock::now();
    ProbeResult result;
    try {
        const auto stream = client_.start_call("/trafficstats.ClientData/get");
        client_.send_data(stream, qm_test::get_request(client_ip_), true);
        result = result_of(client_.await_response(stream, start + timeout));
    } catch (const std::exception& error) {
        result.message = error.what();
    }
    result.took = since(start);
    return result;
}

ProbeResult probe_new_connection(std::uint16_t port, const std::string& client_ip, std::chrono::milliseconds timeout)
{
    const auto start = Clock::now();
    try {
        Probe probe(port, client_ip, timeout);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - since(start));
        return probe.get(std::max(left, std::chrono::milliseconds(0)));
    } catch (const std::exception& error) {
        ProbeResult result;
        result.message = error.what();
        result.took = since(start);
        return result;
    }
}

}  // namespace qmabuse
