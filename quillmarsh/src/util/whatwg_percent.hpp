#pragma once
// Percent-encoding as the WHATWG URL standard defines it: the encode sets of the URL parser and
// the lenient decoding that keeps a "%" not followed by two hex digits as it is.

#include <string>
#include <string_view>

namespace quillmarsh::util::whatwg {

enum class EncodeSet {
    C0Control,     // C0 controls and everything above "~"
    Fragment,      // C0Control and space " < > `
    Query,         // C0Control and space " # < >
    SpecialQuery,  // Query and '
    Path,          // Query and ? ` { }
    Userinfo,      // Path and / : ; = @ [ \ ] ^ |
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte`, as "%XX" (upper-case hex) when it is in `set`. UTF-8 input is encoded byte by
// byte, which is what encoding its code points gives.
void append_encoded(std::string& out, unsigned char byte, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);

std::string percent_decode(std::string_view text);

// The value of an ASCII hex digit, or -1 for any other character.
int hex_value(char c);

}  // namespace quillmarsh::util::whatwg
