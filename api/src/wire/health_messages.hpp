#pragma once
// The two messages of the standard health checking protocol (package grpc.health.v1) as plain
// values, their decoder and their encoder.

#include "wire/decode.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillmarsh::api::wire {

struct HealthCheckRequest {
    std::string service{};  // "" for the server as a whole

    bool operator==(const HealthCheckRequest&) const = default;
};

enum class ServingStatus : std::uint8_t { Unknown = 0, Serving = 1, NotServing = 2 };

struct HealthCheckResponse {
    ServingStatus status = ServingStatus::Unknown;
};

Decoded<HealthCheckRequest> decode_health_check_request(std::span<const std::uint8_t> bytes);

// The encoded message: at most two bytes (field 1, a varint below 128).
std::vector<std::uint8_t> encode_health_check_response(const HealthCheckResponse& response);

}  // namespace quillmarsh::api::wire
