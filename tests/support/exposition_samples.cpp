#include "support/exposition_samples.hpp"

#include <sstream>

namespace qm_test {
namespace {

// The brace stays open, so that handled() can add grpc_code before closing it.
std::string call_labels(const std::string& method, const std::string& service)
{
    return "{grpc_type=\"unary\",grpc_service=\"" + service + "\",grpc_method=\"" + method + "\"";
}

}  // namespace

std::map<std::string, std::string> samples(const std::string& text)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() != '#') {
            // The last blank separates the value, since label values may hold blanks themselves:
            // `a{b="c d"} 5` gives `a{b="c d"}` and "5".
            const auto blank = line.rfind(' ');
            found[line.substr(0, blank)] = line.substr(blank + 1);
        }
    }
    return found;
}

std::string started(const std::string& method, const std::string& service)
{
    return "grpc_server_started_total" + call_labels(method, service) + "}";
}

std::string received(const std::string& method, const std::string& service)
{
    return "grpc_server_msg_received_total" + call_labels(method, service) + "}";
}

std::string sent(const std::string& method, const std::string& service)
{
    return "grpc_server_msg_sent_total" + call_labels(method, service) + "}";
}

std::string handled(const std::string& method, const std::string& code, const std::string& service)
{
    return "grpc_server_handled_total" + call_labels(method, service) + ",grpc_code=\"" + code + "\"}";
}

std::string timed(const std::string& method)
{
    return "grpc_server_handling_seconds_count" + call_labels(method, "trafficstats.ClientData") + "}";
}

}  // namespace qm_test
