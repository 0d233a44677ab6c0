#include "server_access.hpp"

#include "server_process.hpp"
#include "support/http_client.hpp"

#include <grpcpp/grpcpp.h>

#include <ctime>
#include <sstream>

namespace qm_test {

std::unique_ptr<trafficstats::ClientData::Stub> server_stub()
{
    return trafficstats::ClientData::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_port), grpc::InsecureChannelCredentials()));
}

std::string utc_text(const char* pattern, std::int64_t seconds_back)
{
    const std::time_t at = std::time(nullptr) - seconds_back;
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    char text[32];
    std::strftime(text, sizeof text, pattern, &parts);
    return text;
}

std::map<std::string, std::string> samples(const std::string& text)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() != '#') {
            const auto blank = line.rfind(' ');
            found[line.substr(0, blank)] = line.substr(blank + 1);
        }
    }
    return found;
}

std::string scraped_sample(std::uint16_t port, const std::string& name)
{
    const auto reply = http_request(port, "/metrics");
    if (!reply) {
        return "";
    }
    const auto all = samples(reply->body);
    const auto found = all.find(name);
    return found == all.end() ? "" : found->second;
}

}  // namespace qm_test
