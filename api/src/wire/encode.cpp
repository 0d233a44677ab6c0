#include "wire/encode.hpp"

#include "wire/backward_writer.hpp"
#include "wire/wire_format.hpp"

#include <string_view>

namespace quillmarsh::api::wire {
namespace {

// int32 is written sign-extended to 64 bits, so a negative value takes ten bytes.
constexpr std::uint64_t sign_extended(std::int32_t value)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// Sizes. Every field number is below 16, so each tag is one byte.

constexpr std::size_t length_delimited_size(std::size_t payload) { return 1 + varint_size(payload) + payload; }

constexpr std::size_t string_field_size(std::string_view value)
{
    return value.empty() ? 0 : length_delimited_size(value.size());
}

constexpr std::size_t varint_field_size(std::uint64_t value) { return value == 0 ? 0 : 1 + varint_size(value); }

// A map is a CountsByText or a CountsList: the same entries either way.
template <typename Map>
std::size_t map_field_size(const Map& map)
{
    std::size_t size = 0;
    for (const auto& [key, count] : map) {
        size += length_delimited_size(string_field_size(key) + varint_field_size(count));
    }
    return size;
}

std::size_t repeated_string_size(const std::vector<std::string>& values)
{
    std::size_t size = 0;
    for (const auto& value : values) {
        size += length_delimited_size(value.size());
    }
    return size;
}

std::size_t message_size(const SingleClientResponse& message)
{
    return string_field_size(message.ip) + map_field_size(message.classes) + map_field_size(message.urls)
           + repeated_string_size(message.vhosts) + map_field_size(message.user_agents);
}

std::size_t message_size(const BlockTpResult& message)
{
    return varint_field_size(sign_extended(message.block_type)) + string_field_size(message.key)
           + map_field_size(message.members);
}

template <typename Element>
std::size_t repeated_message_size(const std::vector<Element>& elements)
{
    std::size_t size = 0;
    for (const auto& element : elements) {
        size += length_delimited_size(message_size(element));
    }
    return size;
}

// Writers: the writer runs backwards, so each message writes its last field first and each
// repeated field its last element first. Map entries may come in any order.

void write_string_field(BackwardWriter& writer, std::uint32_t field_number, std::string_view value)
{
    if (value.empty()) {
        return;
    }
    const std::size_t start = writer.written();
    writer.bytes(value);
    writer.length_delimited_header(field_number, start);
}

void write_varint_field(BackwardWriter& writer, std::uint32_t field_number, std::uint64_t value)
{
    if (value == 0) {
        return;
    }
    writer.varint(value);
    writer.tag(field_number, WireType::Varint);
}

// Each entry is a message of its own: key = field 1, count = field 2, defaults left out.
template <typename Map>
void write_map_field(BackwardWriter& writer, std::uint32_t field_number, const Map& map)
{
    for (const auto& [key, count] : map) {
        const std::size_t start = writer.written();
        write_varint_field(writer, 2, count);
        write_string_field(writer, 1, key);
        writer.length_delimited_header(field_number, start);
    }
}

// Every element is written, empty strings included.
void write_repeated_string(BackwardWriter& writer, std::uint32_t field_number, const std::vector<std::string>& values)
{
    // Reverse iterators rather than std::views::reverse, which clang 14 cannot compile with libstdc++ 12.
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
        const std::size_t start = writer.written();
        writer.bytes(*value);
        writer.length_delimited_header(field_number, start);
    }
}

void write_message(BackwardWriter& writer, const SingleClientResponse& message)
{
    write_map_field(writer, 5, message.user_agents);
    write_repeated_string(writer, 4, message.vhosts);
    write_map_field(writer, 3, message.urls);
    write_map_field(writer, 2, message.classes);
    write_string_field(writer, 1, message.ip);
}

void write_message(BackwardWriter& writer, const BlockTpResult& message)
{
    write_map_field(writer, 3, message.members);
    write_string_field(writer, 2, message.key);
    write_varint_field(writer, 1, sign_extended(message.block_type));
}

// Every element is written, even one that encodes to zero bytes.
template <typename Element>
void write_repeated_message(BackwardWriter& writer, std::uint32_t field_number, const std::vector<Element>& elements)
{
    for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
        const std::size_t start = writer.written();
        write_message(writer, *element);
        writer.length_delimited_header(field_number, start);
    }
}

}  // namespace

std::size_t encoded_size(const SingleClientResponse& message) { return message_size(message); }

std::size_t encoded_size(const MultiClientResponse& message) { return repeated_message_size(message.clients); }

std::size_t encoded_size(const BlockQueryResult& message) { return repeated_message_size(message.results); }

void encode_into(const SingleClientResponse& message, std::span<std::uint8_t> out)
{
    BackwardWriter writer(out);
    write_message(writer, message);
    writer.finish();
}

void encode_into(const MultiClientResponse& message, std::span<std::uint8_t> out)
{
    BackwardWriter writer(out);
    write_repeated_message(writer, 1, message.clients);
    writer.finish();
}

void encode_into(const BlockQueryResult& message, std::span<std::uint8_t> out)
{
    BackwardWriter writer(out);
    write_repeated_message(writer, 1, message.results);
    writer.finish();
}

}  // namespace quillmarsh::api::wire
