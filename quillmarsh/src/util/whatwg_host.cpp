/*
 * Turns the host text of a URL into its serialised form, or into a reason for refusing it.
 * Bracketed text goes through the IPv6 parser and back to text, whatever the scheme. Other hosts
 * of special schemes are percent-decoded and converted to ASCII, then checked for forbidden
 * characters, and those whose last label is numeric must parse as IPv4. Hosts of other schemes are
 * only checked and percent-encoded. The numeric parsers return nothing on bad input, and their
 * callers supply the message.
 */
#include "whatwg_host.hpp"

#include "idna.hpp"
#include "whatwg_percent.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace quillmarsh::util::whatwg {
namespace {

using Ipv6 = std::array<std::uint16_t, 8>;

// Larger than any value an IPv4 part may take; numbers saturate here so long digit runs cannot overflow.
constexpr std::uint64_t saturated = std::uint64_t{1} << 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Narrows hex_value to the radix, giving -1 for a digit that is too large: '9' fails in radix 8
// and 'f' in radix 10.
int digit_value(char c, int radix)
{
    const int value = hex_value(c);
    return value >= 0 && value < radix ? value : -1;
}

bool is_forbidden_host_code_point(unsigned char c)
{
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Stricter than the host set. A domain has already been percent-decoded when this runs, so a '%'
// left in it is a plain character; opaque hosts may keep theirs.
bool is_forbidden_domain_code_point(unsigned char c)
{
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The parts are views into the text, which must outlive them. Empty parts are kept, so "1..2"
// gives "1", "" and "2", and the result holds at least one part, which makes back() valid for
// callers.
std::vector<std::string_view> split_on_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

// One part of an IPv4 address: decimal, "0x" hex or "0" octal; an empty rest after the prefix is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    // A lone "0" is too short for the octal branch and stays decimal. "010" is 8, and "08" fails
    // because 8 is no octal digit.
    if (input.size() >= 2 && (input.starts_with("0x") || input.starts_with("0X"))) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input.front() == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : input) {
        const int digit = digit_value(c, radix);
        if (digit < 0)
            return std::nullopt;
        // The value stays at or below 2^40 before each step, so multiplying by at most 16 fits in
        // 64 bits. A saturated number is still too big for the range checks in parse_ipv4.
        value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), saturated);
    }
    return value;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input)
{
    auto parts = split_on_dots(input);
    // One trailing dot is allowed, so "1.2.3.4." is accepted; a second one leaves an empty part,
    // which parse_ipv4_number refuses.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // The last part fills the bytes the others leave: 256^(5 - count) values.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return std::nullopt;
    // The last number fills the low bytes and the earlier ones go in from the top: "1.2.3" gives 3
    // + (1 << 24) + (2 << 16), which is 1.2.0.3.
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            out += '.';
    }
    return out;
}

// The IPv4 tail of an IPv6 address ("::1.2.3.4") into two pieces from `piece`; false when malformed.
bool parse_ipv4_in_ipv6(std::string_view input, std::size_t& pointer, Ipv6& address, std::size_t& piece)
{
    // Four bytes fill two pieces, so the tail can start at piece 6 at the latest.
    if (piece > 6)
        return false;
    int numbers_seen = 0;
    while (pointer < input.size()) {
        if (numbers_seen > 0) {
            if (input[pointer] != '.' || numbers_seen >= 4)
                return false;
            ++pointer;
        }
        if (pointer >= input.size() || !is_digit(input[pointer]))
            return false;
        // -1 means no digit read yet, which sets the start of a number apart from a 0 already
        // read.
        int value = -1;
        while (pointer < input.size() && is_digit(input[pointer])) {
            const int digit = input[pointer] - '0';
            if (value == 0)
                return false;  // no leading zeros
            value = value < 0 ? digit : value * 10 + digit;
            if (value > 255)
                return false;
            ++pointer;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
            ++piece;
    }
    return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6(std::string_view input)
{
    Ipv6 address{};
    std::size_t piece = 0;
    // Index of the first piece after "::", empty while none has been seen. It also serves to
    // refuse a second "::".
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto at_end = [&] { return pointer >= input.size(); };
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return std::nullopt;
        pointer += 2;
        // The gap takes up one piece at once, so "::" stands for at least one zero piece.
        compress = ++piece;
    }
    while (!at_end()) {
        if (piece == 8)
            return std::nullopt;
        // The colon that ends a piece is consumed further down, so a colon here is the second of a
        // "::".
        if (input[pointer] == ':') {
            if (compress)
                return std::nullopt;
            ++pointer;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !at_end() && hex_value(input[pointer]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(input[pointer]));
            ++pointer;
            ++length;
        }
        if (!at_end() && input[pointer] == '.') {
            if (length == 0)
                return std::nullopt;
            // The digits just read as hex are the first decimal number of an IPv4 tail, so the
            // pointer goes back to read them again.
            pointer -= length;
            if (!parse_ipv4_in_ipv6(input, pointer, address, piece))
                return std::nullopt;
            break;
        }
        if (!at_end() && input[pointer] == ':') {
            ++pointer;
            // A single colon may not end the address: "1:" fails, but "1::" still has its second
            // colon to read.
            if (at_end())
                return std::nullopt;
        } else if (!at_end()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces after the gap to the end, last one first so that none is overwritten.
        // For "1::2" compress is 2 and piece is 3, so one swap takes the 2 from index 2 to index 7
        // and leaves zeros between.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6& address)
{
    std::optional<std::size_t> compress;
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0)
            ++run;
        // The strict comparison keeps the first of equally long runs, and starting from 1 leaves a
        // single zero piece written as "0".
        if (run > longest) {
            longest = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zeros = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zeros && address[i] == 0)
            continue;
        ignore_zeros = false;
        if (compress == i) {
            // The piece before already wrote one colon, so one more completes the "::"; at index 0
            // there is none and both are needed.
            out += i == 0 ? "::" : ":";
            ignore_zeros = true;
            continue;
        }
        std::string hex;
        // The test for an empty string makes a zero piece print "0"; otherwise the loop stops at
        // the highest non-zero digit, so no leading zeros appear.
        for (unsigned value = address[i]; hex.empty() || value != 0; value >>= 4)
            hex.insert(hex.begin(), digits[value & 0xF]);
        out += hex;
        if (i != 7)
            out += ':';
    }
    return out + "]";
}

// No decoding and no IPv4 reading happens here, so "1.2.3" stays as it is. Existing percent
// escapes also pass unchanged, since '%' is neither forbidden nor encoded.
std::optional<std::string> parse_opaque_host(std::string_view input, std::string& why)
{
    for (const char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
            why = "the host holds a character no host may hold";
            return std::nullopt;
        }
    }
    return percent_encode(input, EncodeSet::C0Control);
}

std::optional<std::string> parse_domain(std::string_view input, std::string& why)
{
    auto ascii = domain_to_ascii(percent_decode(input), why);
    if (!ascii)
        return std::nullopt;
    // Checked after decoding, because an escape such as "%2F" can bring in a character that the
    // raw input did not show.
    for (const char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            why = "the host holds a character no domain may hold";
            return std::nullopt;
        }
    }
    if (!ends_in_a_number(*ascii))
        return ascii;
    // There is no way back to a plain domain from here: "a.1" ends in a number, fails to parse and
    // is refused.
    const auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) {
        why = "the host ends in a number but is no valid IPv4 address";
        return std::nullopt;
    }
    return serialize_ipv4(*ipv4);
}

}  // namespace

bool ends_in_a_number(std::string_view domain)
{
    auto parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    if (last.size() < 2 || !(last.starts_with("0x") || last.starts_with("0X")))
        return false;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_host(std::string_view input, bool special, std::string& why)
{
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) {
            why = "an IPv6 host lacks its closing \"]\"";
            return std::nullopt;
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            why = "the host is no valid IPv6 address";
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    if (!special)
        return parse_opaque_host(input, why);
    return parse_domain(input, why);
}

}  // namespace quillmarsh::util::whatwg
