#pragma once
// What the end-to-end tests use to reach the server binary: the gRPC stub, the keys of the moment
// it stands at, and its metrics listener's samples.

#include "trafficstats.grpc.pb.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qm_test {

// A stub on the server's fixed port.
std::unique_ptr<trafficstats::ClientData::Stub> server_stub();

// "%H%M", "%F_%H" and so on of the instant `seconds_back` before now, in UTC, as the server (run in
// UTC) names its keys.
std::string utc_text(const char* pattern, std::int64_t seconds_back);

// The sample lines of an exposition: "name{labels}" to its value.
std::map<std::string, std::string> samples(const std::string& text);

// One sample of the metrics listener on 127.0.0.1:port; "" when there is no answer or no such sample.
std::string scraped_sample(std::uint16_t port, const std::string& name);

}  // namespace qm_test
