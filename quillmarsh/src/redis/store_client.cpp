#include "quillmarsh/redis/store_client.hpp"

#include "quillmarsh/redis/store_error.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace quillmarsh::redis {
namespace {

// No message here quotes the URL itself: its user part may hold the password.

std::string lower(std::string_view text)
{
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::uint16_t port_of(const util::Url& url)
{
    // A URL without a port gets the usual Redis port, while an explicit 0 is refused.
    if (!url.port) {
        return 6379;
    }
    if (*url.port == 0) {
        throw StoreError("the Redis URL's port 0 is no TCP port");
    }
    return *url.port;
}

std::int64_t database_of(const util::Url& url)
{
    const std::string& path = url.path;
    if (path.empty() || path == "/") {
        return 0;
    }
    // Drops the leading slash, so "/3" selects database 3.
    std::string_view digits = std::string_view(path).substr(path.front() == '/' ? 1 : 0);
    std::int64_t database = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), database);
    // from_chars accepts a minus sign and stops quietly at the first character that is no digit,
    // so both are checked here: "/-1" is refused for its sign and "/3x" because end stops before
    // the x. A number too large for 64 bits sets error.
    if (digits.empty() || digits.front() == '-' || error != std::errc{} || end != digits.data() + digits.size()) {
        throw StoreError("the Redis URL's path \"" + path + "\" is no database number");
    }
    return database;
}

// The URL keeps its user name and password percent-encoded; AUTH takes them decoded, as Redis URL
// clients send them ("p%40ss" authenticates as "p@ss").
void take_credentials(const util::Url& url, StoreClient& client)
{
    // An empty user or password leaves the field unset. The connection code sends AUTH only when a
    // password is set, and adds the user name only when there is one.
    if (std::string user = util::percent_decode(url.username); !user.empty()) {
        client.username = std::move(user);
    }
    if (std::string password = util::percent_decode(url.password); !password.empty()) {
        client.password = std::move(password);
    }
}

// An IPv6 host is serialised in brackets; the resolver takes the bare address.
std::string connectable_host(const std::string& host)
{
    // "[::1]" becomes "::1"; other hosts pass through unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

StoreClient tcp_client(const util::Url& url)
{
    if (!url.host || url.host->empty()) {
        throw StoreError("the Redis URL names no host");
    }
    StoreClient client{TcpEndpoint{connectable_host(*url.host), port_of(url)}, database_of(url), {}, {}, {}, {}, {}};
    take_credentials(url, client);
    return client;
}

StoreClient unix_client(const util::Url& url)
{
    // "unix://var/run/redis.sock" reads "var" as a host: refuse it rather than use "/run/redis.sock".
    if (const std::string host = lower(url.hostname()); !host.empty() && host != "localhost") {
        throw StoreError("a Redis unix socket URL takes an absolute path after \"//\", not a host");
    }
    std::string path = util::percent_decode(url.path);
    if (path.empty() || path == "/") {
        throw StoreError("the Redis unix socket URL names no socket path");
    }
    StoreClient client{UnixEndpoint{std::move(path)}, 0, {}, {}, {}, {}, {}};
    take_credentials(url, client);
    return client;
}

}  // namespace

StoreClient init_client(const util::Url& url)
{
    const std::string& scheme = url.scheme;
    if (scheme == "redis") {
        return tcp_client(url);
    }
    if (scheme == "redis+unix" || scheme == "unix") {
        return unix_client(url);
    }
    // Refused with a message of its own, so that the user learns that TLS is the obstacle and not
    // a mistyped scheme.
    if (scheme == "rediss") {
        throw StoreError("Redis over TLS (\"rediss\") is not supported");
    }
    throw StoreError("the Redis URL scheme \"" + scheme + "\" is none of redis, redis+unix and unix");
}

StoreClient init_client(std::string_view url_text)
{
    std::string why;
    // The parser's reason ends up in why, which is read only when parsing failed.
    const auto parsed = util::parse_url(url_text, &why);
    if (!parsed) {
        throw StoreError("the Redis URL is no valid URL: " + why);
    }
    return init_client(*parsed);
}

std::string describe_endpoint(const StoreClient& client)
{
    // Built from the endpoint alone, so the user name and password stay out of error messages that
    // use it.
    if (const auto* tcp = std::get_if<TcpEndpoint>(&client.endpoint)) {
        return tcp->host + ":" + std::to_string(tcp->port);
    }
    return std::get<UnixEndpoint>(client.endpoint).path;
}

}  // namespace quillmarsh::redis
