// The health checking protocol's two messages: requests decoded as protobuf reads them (unknown
// fields skipped, the last value of a repeated scalar field kept), malformed ones refused with a
// description, and responses encoded as protobuf writes them.
#include "wire/health_messages.hpp"
#include "wire_bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace quillmarsh::api::wire {
namespace {

using namespace qm_test;

struct RequestCase {
    std::string name;
    Bytes bytes;
    std::string service;               // when decoded
    std::optional<std::string> error;  // the start of the description, when refused
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class HealthCheckRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(HealthCheckRequests, DecodeAsProtobufReadsThem)
{
    const auto decoded = decode_health_check_request(GetParam().bytes);
    if (!GetParam().error) {
        ASSERT_TRUE(std::holds_alternative<HealthCheckRequest>(decoded)) << std::get<DecodeError>(decoded).description;
        EXPECT_EQ(std::get<HealthCheckRequest>(decoded).service, GetParam().service);
    } else {
        ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded));
        EXPECT_EQ(std::get<DecodeError>(decoded).description.rfind(*GetParam().error, 0), 0u)
            << std::get<DecodeError>(decoded).description;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HealthCheckRequests,
    ::testing::Values(
        RequestCase{"empty", {}, "", std::nullopt},
        RequestCase{"named", join({{0x0a, 23}, text("trafficstats.ClientData")}), "trafficstats.ClientData",
                    std::nullopt},
        RequestCase{"unknown_field_skipped", join({{0x10, 0x05}, {0x0a, 1}, text("x")}), "x", std::nullopt},
        RequestCase{"last_value_kept", join({{0x0a, 1}, text("a"), {0x0a, 1}, text("b")}), "b", std::nullopt},
        RequestCase{"wrong_wire_type", {0x08, 0x01}, "", "HealthCheckRequest.service: invalid wire type: Varint"},
        RequestCase{"not_utf8", {0x0a, 0x01, 0xff}, "", "HealthCheckRequest.service: invalid string value"},
        RequestCase{"truncated", {0x0a, 0x05, 'a'}, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(HealthCheckResponses, EncodeAsProtobufWritesThem)
{
    EXPECT_EQ(encode_health_check_response({.status = ServingStatus::Serving}), (Bytes{0x08, 0x01}));
    EXPECT_EQ(encode_health_check_response({.status = ServingStatus::NotServing}), (Bytes{0x08, 0x02}));
    EXPECT_EQ(encode_health_check_response({.status = ServingStatus::Unknown}), Bytes{}) << "a default is not written";
}

}  // namespace
}  // namespace quillmarsh::api::wire
