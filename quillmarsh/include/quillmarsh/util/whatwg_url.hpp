#pragma once
// URLs as the WHATWG URL standard parses and serialises them (the basic URL parser, without a
// base URL): what a browser or Node's URL class makes of the same text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::util {

struct Url {
    std::string scheme;                 // lower case, without ":"
    std::string username;               // percent-encoded, as serialised
    std::string password;               // percent-encoded, as serialised
    std::optional<std::string> host;    // serialised: domain, dotted IPv4, "[IPv6]", opaque host or ""
    std::optional<std::uint16_t> port;  // absent too when it is the scheme's default port
    std::string path;                   // serialised: "/a/b", or the opaque path of "mailto:x"
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool special() const;
    std::string href() const;  // the serialisation

    // The parts as Node's URL class shows them.
    std::string protocol() const { return scheme + ":"; }
    std::string hostname() const { return host.value_or(""); }
    std::string port_text() const { return port ? std::to_string(*port) : ""; }
    const std::string& pathname() const { return path; }
    std::string search() const { return query && !query->empty() ? "?" + *query : ""; }
    std::string hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` as an absolute URL. On failure gives nothing and, when `why` is given, says what is
// wrong without quoting the input, which may hold a password. Text that is not UTF-8 is refused.
// International domain names become their ASCII (punycode) form, as in the standard.
std::optional<Url> parse_url(std::string_view input, std::string* why = nullptr);

// Percent-decoding as the URL standard does it: "%" not followed by two hex digits stays as it is.
// For the user name and password, which the URL keeps encoded.
std::string percent_decode(std::string_view text);

}  // namespace quillmarsh::util
