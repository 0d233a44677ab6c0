#include "wire/decode.hpp"

#include "wire/wire_reader.hpp"

#include "quillmarsh/util/utf8.hpp"

#include <string_view>

namespace quillmarsh::api::wire {
namespace {

// Failures while a defined field is read are reported as "Message.field: description".
template <typename ReadField>
void in_field(std::string_view context, ReadField&& read_field)
{
    try {
        read_field();
    } catch (const WireError& error) {
        std::string described(context);
        described += ": ";
        described += error.what();
        throw WireError(described);
    }
}

void expect_wire_type(FieldKey key, WireType expected)
{
    if (key.wire_type != expected) {
        std::string described = "invalid wire type: ";
        described += wire_type_name(key.wire_type);
        described += " (expected ";
        described += wire_type_name(expected);
        described += ")";
        throw WireError(described);
    }
}

// Varints are read as 64 bits; the 32-bit fields keep the low half.
std::int32_t read_int32(WireReader& reader, FieldKey key)
{
    expect_wire_type(key, WireType::Varint);
    return static_cast<std::int32_t>(reader.read_varint());
}

std::uint32_t read_uint32(WireReader& reader, FieldKey key)
{
    expect_wire_type(key, WireType::Varint);
    return static_cast<std::uint32_t>(reader.read_varint());
}

// The only copy of the string: from the received buffer into the message, once it is known valid.
void read_string(WireReader& reader, FieldKey key, std::string& out)
{
    expect_wire_type(key, WireType::LengthDelimited);
    const auto payload = reader.read_length_delimited();
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!util::is_valid_utf8(text)) {
        throw WireError("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(text);
}

// A repeated int32 arrives as one varint per occurrence or as a packed run of varints.
void read_repeated_int32(WireReader& reader, FieldKey key, std::vector<std::int32_t>& out)
{
    if (key.wire_type == WireType::LengthDelimited) {
        reader.read_packed_varints([&out](std::uint64_t value) { out.push_back(static_cast<std::int32_t>(value)); });
        return;
    }
    out.push_back(read_int32(reader, key));
}

// Returns false for a field number the message does not define.
bool merge_field(WireReader& reader, FieldKey key, ClientRequest& message)
{
    if (key.field_number != 1) {
        return false;
    }
    in_field("ClientRequest.client_ip", [&] { read_string(reader, key, message.client_ip); });
    return true;
}

bool merge_field(WireReader& reader, FieldKey key, TopRequest& message)
{
    if (key.field_number != 1) {
        return false;
    }
    in_field("TopRequest.max_results", [&] { message.max_results = read_int32(reader, key); });
    return true;
}

bool merge_field(WireReader& reader, FieldKey key, OverRequest& message)
{
    if (key.field_number != 1) {
        return false;
    }
    in_field("OverRequest.over", [&] { message.over = read_int32(reader, key); });
    return true;
}

bool merge_field(WireReader& reader, FieldKey key, BlockRequest& message)
{
    switch (key.field_number) {
        case 1:
            in_field("BlockRequest.type_filter", [&] { read_repeated_int32(reader, key, message.type_filter); });
            return true;
        case 17:
            in_field("BlockRequest.hours_back", [&] { message.hours_back = read_uint32(reader, key); });
            return true;
        default: return false;
    }
}

template <typename Message>
Decoded<Message> decode_message(std::span<const std::uint8_t> bytes)
{
    Message message;
    try {
        WireReader reader(bytes);
        while (!reader.at_end()) {
            const FieldKey key = reader.read_key();
            if (!merge_field(reader, key, message)) {
                reader.skip_field(key);
            }
        }
    } catch (const WireError& error) {
        return DecodeError{error.what()};
    }
    return message;
}

}  // namespace

Decoded<ClientRequest> decode_client_request(std::span<const std::uint8_t> bytes)
{
    return decode_message<ClientRequest>(bytes);
}

Decoded<TopRequest> decode_top_request(std::span<const std::uint8_t> bytes)
{
    return decode_message<TopRequest>(bytes);
}

Decoded<OverRequest> decode_over_request(std::span<const std::uint8_t> bytes)
{
    return decode_message<OverRequest>(bytes);
}

Decoded<BlockRequest> decode_block_request(std::span<const std::uint8_t> bytes)
{
    return decode_message<BlockRequest>(bytes);
}

}  // namespace quillmarsh::api::wire
