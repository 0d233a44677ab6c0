// The WHATWG basic URL parser as its state machine, for input without a base URL, and the URL
// serialiser. Works on UTF-8 bytes: every encode set holds all non-ASCII code points, so encoding
// byte by byte equals encoding code points.

#include "quillmarsh/util/whatwg_url.hpp"

#include "quillmarsh/util/utf8.hpp"
#include "whatwg_host.hpp"
#include "whatwg_percent.hpp"

#include <array>
#include <cstddef>

namespace quillmarsh::util {
namespace {

using whatwg::EncodeSet;

// Turns URL text into a Url and back. parse_url checks and strips the input and hands it to a
// Parser, whose run loop feeds one byte at a time to the handler of the current state. Handlers
// collect text in a shared buffer, write finished parts to the Url and steer by moving the shared
// position: a step back makes the next state read the same byte again. The first failure ends the
// run with a reason and no Url. Url::href only joins the stored parts, as encoding happens during
// parsing.
constexpr int eof = -1;

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};

// The names are lower-case because find_special compares exactly; the parser lower-cases the
// scheme first. The states for "file" never lead to Port, so it needs no default.
constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The result points into the static table, so the parser can keep it. Null means that the scheme
// is not special.
const SpecialScheme* find_special(std::string_view scheme)
{
    for (const auto& special : special_schemes) {
        if (special.name == scheme)
            return &special;
    }
    return nullptr;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Without the cast, a UTF-8 byte such as 0xC3 is negative where char is signed, would pass as a
// control and be stripped.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Only `text` is folded, so `lower` has to be in lower case already.
bool equals_ignoring_case(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (to_lower(static_cast<unsigned char>(text[i])) != lower[i])
            return false;
    }
    return true;
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment)
{
    return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.")
           || equals_ignoring_case(segment, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text)
{
    return is_windows_drive_letter(text) && text[1] == ':';
}

// Leading and trailing C0 controls and spaces go, then every tab and newline.
std::string clean_input(std::string_view input)
{
    while (!input.empty() && is_c0_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back()))
        input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (const char c : input) {
        if (!is_tab_or_newline(c))
            out += c;
    }
    return out;
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

class Parser {
public:
    explicit Parser(std::string input) : input_(std::move(input)) {}

    std::optional<Url> run(std::string& why);

private:
    // Bytes come out as 0 to 255, so none can be mistaken for eof. A position outside the input
    // reads as eof, which lets a state treat the end as one more character.
    int at(std::ptrdiff_t i) const
    {
        return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : eof;
    }
    // Looks ahead without moving. The bound check is needed because substr throws when its start
    // lies past the end, as it would with the pointer at eof.
    std::string_view remaining() const
    {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view{};
    }
    bool special() const { return special_ != nullptr; }
    // End of an authority, host, port or path segment: EOF / ? # and, for special schemes, "\".
    bool ends_component(int c) const
    {
        return c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    }

    bool fail(std::string reason)
    {
        why_ = std::move(reason);
        return false;
    }

    bool step(int c);
    bool scheme_start(int c);
    bool scheme(int c);
    bool after_scheme();
    bool special_authority_slashes(int c);
    bool special_authority_ignore_slashes(int c);
    bool path_or_authority(int c);
    bool authority(int c);
    bool host(int c);
    bool port(int c);
    bool file(int c);
    bool file_slash(int c);
    bool file_host(int c);
    bool path_start(int c);
    bool path(int c);
    bool opaque_path(int c);
    bool query(int c);
    bool fragment(int c);

    bool set_host(std::string_view text);
    void shorten_path();
    void append_segment(std::string_view segment);

    std::string input_;
    std::ptrdiff_t pointer_ = 0;
    State state_ = State::SchemeStart;
    // Text of the part being read. Whoever finishes a part empties it, since the next state
    // appends to it; the exception is a drive letter, which file_host leaves here for path().
    std::string buffer_;
    bool at_sign_seen_ = false;
    // Lets host() keep the colons of "[::1]:80" that are inside the brackets and take only the
    // last one as the start of the port.
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    const SpecialScheme* special_ = nullptr;
    std::size_t segments_ = 0;  // of url_.path, so the path can stay serialised
    Url url_;
    std::string why_;
};

std::optional<Url> Parser::run(std::string& why)
{
    for (;;) {
        if (!step(at(pointer_))) {
            why = why_;
            return std::nullopt;
        }
        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size()))
            break;
        ++pointer_;
    }
    return std::move(url_);
}

bool Parser::step(int c)
{
    switch (state_) {
        case State::SchemeStart: return scheme_start(c);
        case State::Scheme: return scheme(c);
        case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
        case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
        case State::PathOrAuthority: return path_or_authority(c);
        case State::Authority: return authority(c);
        case State::Host: return host(c);
        case State::Port: return port(c);
        case State::File: return file(c);
        case State::FileSlash: return file_slash(c);
        case State::FileHost: return file_host(c);
        case State::PathStart: return path_start(c);
        case State::Path: return path(c);
        case State::OpaquePath: return opaque_path(c);
        case State::Query: return query(c);
        case State::Fragment: return fragment(c);
    }
    return fail("internal parser state");
}

bool Parser::scheme_start(int c)
{
    if (!is_alpha(c))
        return fail("it does not begin with a scheme (a relative URL has no base here)");
    buffer_ += to_lower(c);
    state_ = State::Scheme;
    return true;
}

bool Parser::scheme(int c)
{
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += to_lower(c);
        return true;
    }
    if (c != ':')
        return fail("it does not begin with a scheme (a relative URL has no base here)");
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    special_ = find_special(url_.scheme);
    return after_scheme();
}

// "file" is tested first because it is special as well. For a scheme that is not special, the
// extra step skips one slash, so in "a:/b" the next state starts at "b". Without a slash the path
// is opaque, as in "mailto:x".
bool Parser::after_scheme()
{
    if (url_.scheme == "file") {
        state_ = State::File;
    } else if (special()) {
        state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
        state_ = State::PathOrAuthority;
        ++pointer_;
    } else {
        url_.opaque_path = true;
        state_ = State::OpaquePath;
    }
    return true;
}

bool Parser::special_authority_slashes(int c)
{
    if (c == '/' && remaining().starts_with('/')) {
        ++pointer_;
    } else {
        --pointer_;
    }
    state_ = State::SpecialAuthorityIgnoreSlashes;
    return true;
}

bool Parser::special_authority_ignore_slashes(int c)
{
    if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
    }
    return true;
}

bool Parser::path_or_authority(int c)
{
    if (c == '/') {
        state_ = State::Authority;
    } else {
        state_ = State::Path;
        --pointer_;
    }
    return true;
}

// Collects the authority until its end; each "@" moves what came before into the user name and
// password, so they run to the last "@" and earlier ones become "%40".
bool Parser::authority(int c)
{
    if (c == '@') {
        if (at_sign_seen_)
            buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        // Only the first ":" of the whole user part splits it; later ones are encoded. "u:p@q@h"
        // gives the user name "u" and the password "p%40q": the inserted "%40" stays intact
        // because "%" is not in the Userinfo set.
        for (const char byte : buffer_) {
            if (byte == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            auto& target = password_token_seen_ ? url_.password : url_.username;
            whatwg::append_encoded(target, static_cast<unsigned char>(byte), EncodeSet::Userinfo);
        }
        buffer_.clear();
        return true;
    }
    if (ends_component(c)) {
        if (at_sign_seen_ && buffer_.empty())
            return fail("the user part is followed by no host");
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
        return true;
    }
    buffer_ += static_cast<char>(c);
    return true;
}

// Both callers pass buffer_ itself as `text`, so it may be cleared only after parsing.
bool Parser::set_host(std::string_view text)
{
    auto parsed = whatwg::parse_host(text, special(), why_);
    if (!parsed)
        return false;
    url_.host = std::move(*parsed);
    buffer_.clear();
    return true;
}

bool Parser::host(int c)
{
    if (c == ':' && !inside_brackets_) {
        if (buffer_.empty())
            return fail("the URL names no host");
        if (!set_host(buffer_))
            return false;
        state_ = State::Port;
        return true;
    }
    if (ends_component(c)) {
        --pointer_;
        if (special() && buffer_.empty())
            return fail("the URL names no host");
        if (!set_host(buffer_))
            return false;
        state_ = State::PathStart;
        return true;
    }
    if (c == '[')
        inside_brackets_ = true;
    if (c == ']')
        inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return true;
}

bool Parser::port(int c)
{
    if (is_digit(c)) {
        buffer_ += static_cast<char>(c);
        return true;
    }
    if (!ends_component(c))
        return fail("the port is not a number");
    if (!buffer_.empty()) {
        std::uint32_t number = 0;
        for (const char digit : buffer_) {
            number = number * 10 + static_cast<std::uint32_t>(digit - '0');
            // Checking after each digit keeps the number at or below 655359, so a long run of
            // digits cannot overflow it. Leading zeros do not matter: "00080" is 80.
            if (number > 65535)
                return fail("the port is out of range");
        }
        const auto default_port = special() ? special_->default_port : std::nullopt;
        // An empty default_port equals no number, so a scheme without a default keeps its port.
        // For "https", 443 is dropped and 8443 kept.
        if (number == default_port) {
            url_.port.reset();
        } else {
            url_.port = static_cast<std::uint16_t>(number);
        }
        buffer_.clear();
    }
    state_ = State::PathStart;
    --pointer_;
    return true;
}

bool Parser::file(int c)
{
    url_.host = "";
    if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
    } else {
        state_ = State::Path;
        --pointer_;
    }
    return true;
}

bool Parser::file_slash(int c)
{
    if (c == '/' || c == '\\') {
        state_ = State::FileHost;
    } else {
        state_ = State::Path;
        --pointer_;
    }
    return true;
}

bool Parser::file_host(int c)
{
    if (c != eof && c != '/' && c != '\\' && c != '?' && c != '#') {
        buffer_ += static_cast<char>(c);
        return true;
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
        // "file://C:/x": the drive letter stays in the buffer and becomes the first path segment.
        state_ = State::Path;
        return true;
    }
    if (buffer_.empty()) {
        url_.host = "";
    } else {
        if (!set_host(buffer_))
            return false;
        if (url_.host == "localhost")
            url_.host = "";
    }
    state_ = State::PathStart;
    return true;
}

bool Parser::path_start(int c)
{
    if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\')
            --pointer_;
    } else if (c == '?') {
        url_.query = "";
        state_ = State::Query;
    } else if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
    } else if (c != eof) {
        state_ = State::Path;
        if (c != '/')
            --pointer_;
    }
    return true;
}

void Parser::shorten_path()
{
    if (segments_ == 0)
        return;
    const auto last_slash = url_.path.rfind('/');
    const std::string_view last = std::string_view(url_.path).substr(last_slash + 1);
    if (url_.scheme == "file" && segments_ == 1 && is_normalized_windows_drive_letter(last))
        return;
    url_.path.erase(last_slash);
    --segments_;
}

void Parser::append_segment(std::string_view segment)
{
    url_.path += '/';
    url_.path += segment;
    ++segments_;
}

bool Parser::path(int c)
{
    if (!ends_component(c)) {
        whatwg::append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
        return true;
    }
    const bool slash = c == '/' || (special() && c == '\\');
    // The buffer is already encoded, but "." and "%" are not in the Path set, so dots are still
    // found as written. A dot segment at the end adds an empty segment to keep the slash:
    // "/a/b/.." becomes "/a/", while "/a/../b" becomes "/b".
    if (is_double_dot(buffer_)) {
        shorten_path();
        if (!slash)
            append_segment("");
    } else if (is_single_dot(buffer_)) {
        if (!slash)
            append_segment("");
    } else {
        if (url_.scheme == "file" && segments_ == 0 && is_windows_drive_letter(buffer_))
            buffer_[1] = ':';
        append_segment(buffer_);
    }
    buffer_.clear();
    if (c == '?') {
        url_.query = "";
        state_ = State::Query;
    } else if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
    }
    return true;
}

// Writes straight to url_.path without counting segments, so dots are not resolved:
// "mailto:a/../b" stays as it is.
bool Parser::opaque_path(int c)
{
    if (c == '?') {
        url_.query = "";
        state_ = State::Query;
    } else if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
    } else if (c != eof) {
        whatwg::append_encoded(url_.path, static_cast<unsigned char>(c), EncodeSet::C0Control);
    }
    return true;
}

// Encodes the whole query once it ends. Each way into this state first sets url_.query to "",
// which makes the dereference valid and keeps a bare "?" distinct from no query at all. The
// fragment follows the same rule.
bool Parser::query(int c)
{
    if (c != eof && c != '#') {
        buffer_ += static_cast<char>(c);
        return true;
    }
    *url_.query += whatwg::percent_encode(buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    buffer_.clear();
    if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
    }
    return true;
}

bool Parser::fragment(int c)
{
    if (c != eof)
        whatwg::append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
    return true;
}

}  // namespace

bool Url::special() const { return find_special(scheme) != nullptr; }

std::string Url::href() const
{
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        // Appended apart: GCC 12 warns (-Wrestrict) on a literal prepended to a temporary.
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!opaque_path && path.starts_with("//")) {
        out += "/.";  // keeps "//x" of the path from reading as an authority
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

namespace {

std::optional<Url> parse_afresh(std::string_view input, std::string& reason)
{
    if (!is_valid_utf8(input)) {
        reason = "it is not valid UTF-8";
        return std::nullopt;
    }
    return Parser(clean_input(input)).run(reason);
}

// What a text parsed on this thread gave. The configuration, and with it its URLs, is read anew
// for every call, and its URLs are nearly always the same few texts: parsing gives the same for
// the same text, so the last few are answered again from here, per thread, with no lock.
struct ParsedText {
    bool used = false;
    std::string input;
    std::optional<Url> url;
    std::string reason;
};

constexpr std::size_t remembered_texts = 4;
constexpr std::size_t longest_remembered_text = 2048;

}  // namespace

std::optional<Url> parse_url(std::string_view input, std::string* why)
{
    thread_local std::array<ParsedText, remembered_texts> remembered;
    thread_local std::size_t next_slot = 0;
    const ParsedText* known = nullptr;
    for (const auto& parsed : remembered) {
        if (parsed.used && parsed.input == input) {
            known = &parsed;
            break;
        }
    }
    if (known == nullptr) {
        std::string reason;
        auto url = parse_afresh(input, reason);
        if (input.size() > longest_remembered_text) {
            if (!url && why != nullptr)
                *why = std::move(reason);
            return url;
        }
        auto& slot = remembered[next_slot];
        next_slot = (next_slot + 1) % remembered_texts;
        slot = ParsedText{true, std::string(input), std::move(url), std::move(reason)};
        known = &slot;
    }
    if (!known->url && why != nullptr)
        *why = known->reason;
    return known->url;
}

std::string percent_decode(std::string_view text) { return whatwg::percent_decode(text); }

}  // namespace quillmarsh::util
