/*
 * Percent-encodes and decodes URL text byte by byte. Encoding asks in_encode_set about each byte
 * and writes those in the set as '%' and two upper-case hex digits. Decoding uses hex_value to
 * recognise escapes and leaves malformed ones as they stand, so neither direction can fail.
 */
#include "whatwg_percent.hpp"

#include <string_view>

namespace quillmarsh::util::whatwg {
namespace {

bool in_any(unsigned char byte, std::string_view bytes)
{
    return bytes.find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool in_encode_set(unsigned char byte, EncodeSet set)
{
    // Control bytes, DEL and non-ASCII bytes are encoded in every set; the sets differ only in
    // printable ASCII. None of them lists '%', so existing escapes are not encoded twice.
    if (byte < 0x20 || byte > 0x7E)
        return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return in_any(byte, " \"<>`");
        case EncodeSet::Query: return in_any(byte, " \"#<>");
        case EncodeSet::SpecialQuery: return in_any(byte, " \"#<>'");
        case EncodeSet::Path: return in_any(byte, " \"#<>?`{}");
        case EncodeSet::Userinfo: return in_any(byte, " \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

void append_encoded(std::string& out, unsigned char byte, EncodeSet set)
{
    if (!in_encode_set(byte, set)) {
        out += static_cast<char>(byte);
        return;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

std::string percent_encode(std::string_view text, EncodeSet set)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present and valid, so "%4" and "%zz" are copied as plain text.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the digits just used, so the output is not decoded again: "%2541" becomes
            // "%41".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace quillmarsh::util::whatwg
