#pragma once
// What the end-to-end tests use to reach the server binary: the gRPC stub, the keys of the moment
// it stands at (utc_text), and its metrics listener's samples.

#include "support/exposition_samples.hpp"
#include "support/utc_text.hpp"
#include "trafficstats.grpc.pb.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qm_test {

// A stub on the server's fixed port.
std::unique_ptr<trafficstats::ClientData::Stub> server_stub();

// One sample of the metrics listener on 127.0.0.1:port; "" when there is no answer or no such sample.
std::string scraped_sample(std::uint16_t port, const std::string& name);

}  // namespace qm_test
