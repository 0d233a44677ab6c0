#include "wire/health_messages.hpp"

#include "wire/wire_reader.hpp"

#include "quillmarsh/util/utf8.hpp"

#include <string_view>

namespace quillmarsh::api::wire {

Decoded<HealthCheckRequest> decode_health_check_request(std::span<const std::uint8_t> bytes)
{
    HealthCheckRequest message;
    try {
        WireReader reader(bytes);
        while (!reader.at_end()) {
            const FieldKey key = reader.read_key();
            if (key.field_number != 1) {
                reader.skip_field(key);
                continue;
            }
            if (key.wire_type != WireType::LengthDelimited) {
                return DecodeError{"HealthCheckRequest.service: invalid wire type: "
                                   + std::string(wire_type_name(key.wire_type)) + " (expected LengthDelimited)"};
            }
            const auto payload = reader.read_length_delimited();
            const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (!util::is_valid_utf8(text)) {
                return DecodeError{"HealthCheckRequest.service: invalid string value: data is not UTF-8 encoded"};
            }
            message.service.assign(text);
        }
    } catch (const WireError& error) {
        return DecodeError{error.what()};
    }
    return message;
}

std::vector<std::uint8_t> encode_health_check_response(const HealthCheckResponse& response)
{
    if (response.status == ServingStatus::Unknown) {
        return {};  // the default value is not written
    }
    return {tag_byte(1, WireType::Varint), static_cast<std::uint8_t>(response.status)};
}

}  // namespace quillmarsh::api::wire
