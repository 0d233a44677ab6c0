/*
 * Escapes a status message byte by byte, so a multi-byte UTF-8 character becomes several %XX
 * groups.
 */
#include "rpc/percent_encoding.hpp"

namespace quillmarsh::api::rpc {

namespace {

bool passes_unencoded(unsigned char byte) { return byte >= 0x20 && byte <= 0x7E && byte != '%'; }

}  // namespace

std::string percent_encode_grpc_message(std::string_view message)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(message.size());
    for (const char c : message) {
        // Where char is signed, bytes from 0x80 up are negative and would index hex_digits out of
        // bounds without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (passes_unencoded(byte)) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(hex_digits[byte >> 4]);
            encoded.push_back(hex_digits[byte & 0x0F]);
        }
    }
    return encoded;
}

}  // namespace quillmarsh::api::rpc
