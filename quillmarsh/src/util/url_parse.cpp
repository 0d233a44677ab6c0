// URLs of the configuration, parsed with Boost.URL.

#include "url_parse.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

namespace quillmarsh::util {

std::optional<boost::urls::url> parse_url(std::string_view text, std::string* why) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        if (why != nullptr) *why = "it is not a valid absolute URL";
        return std::nullopt;
    }
    // The parse result only views the caller's text; this copy owns its characters and may outlive
    // it.
    boost::urls::url url(*parsed);
    const auto port = url.port();
    std::uint16_t number = 0;
    // URI syntax allows a port of any length, so 65536 gets this far and fails here. An empty port
    // skips the check.
    if (!port.empty() && std::from_chars(port.data(), port.data() + port.size(), number).ec != std::errc{}) {
        if (why != nullptr) *why = "the port is out of range";
        return std::nullopt;
    }
    url.normalize_scheme();
    return url;
}

}  // namespace quillmarsh::util
