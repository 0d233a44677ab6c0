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
    std::transform(out.begin(), out.end(), out.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::uint16_t port_of(boost::urls::url_view url)
{
    if (!url.has_port() || url.port().empty()) {
        return 6379;
    }
    // Zero when the digits are 0 or do not fit in 16 bits.
    if (const std::uint16_t port = url.port_number(); port != 0) {
        return port;
    }
    throw StoreError("the Redis URL's port \"" + std::string(url.port()) + "\" is no TCP port");
}

std::int64_t database_of(boost::urls::url_view url)
{
    std::string path = url.path();
    if (path.empty() || path == "/") {
        return 0;
    }
    std::string_view digits = std::string_view(path).substr(path.front() == '/' ? 1 : 0);
    std::int64_t database = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), database);
    if (digits.empty() || digits.front() == '-' || error != std::errc{} || end != digits.data() + digits.size()) {
        throw StoreError("the Redis URL's path \"" + path + "\" is no database number");
    }
    return database;
}

void take_credentials(boost::urls::url_view url, StoreClient& client)
{
    if (!url.has_userinfo()) {
        return;
    }
    if (std::string user = url.user(); !user.empty()) {
        client.username = std::move(user);
    }
    if (url.has_password()) {
        if (std::string password = url.password(); !password.empty()) {
            client.password = std::move(password);
        }
    }
}

StoreClient tcp_client(boost::urls::url_view url)
{
    std::string host = url.host_address();
    if (host.empty()) {
        throw StoreError("the Redis URL names no host");
    }
    StoreClient client{TcpEndpoint{std::move(host), port_of(url)}, database_of(url), {}, {}, {}};
    take_credentials(url, client);
    return client;
}

StoreClient unix_client(boost::urls::url_view url)
{
    // "unix://var/run/redis.sock" reads "var" as a host: refuse it rather than use "/run/redis.sock".
    if (const std::string host = lower(url.host_address()); !host.empty() && host != "localhost") {
        throw StoreError("a Redis unix socket URL takes an absolute path after \"//\", not a host");
    }
    std::string path = url.path();
    if (path.empty() || path == "/") {
        throw StoreError("the Redis unix socket URL names no socket path");
    }
    StoreClient client{UnixEndpoint{std::move(path)}, 0, {}, {}, {}};
    take_credentials(url, client);
    return client;
}

}  // namespace

StoreClient init_client(boost::urls::url_view url)
{
    const std::string scheme = lower(url.scheme());
    if (scheme == "redis") {
        return tcp_client(url);
    }
    if (scheme == "redis+unix" || scheme == "unix") {
        return unix_client(url);
    }
    if (scheme == "rediss") {
        throw StoreError("Redis over TLS (\"rediss\") is not supported");
    }
    throw StoreError("the Redis URL scheme \"" + scheme + "\" is none of redis, redis+unix and unix");
}

std::string describe_endpoint(const StoreClient& client)
{
    if (const auto* tcp = std::get_if<TcpEndpoint>(&client.endpoint)) {
        return tcp->host + ":" + std::to_string(tcp->port);
    }
    return std::get<UnixEndpoint>(client.endpoint).path;
}

}  // namespace quillmarsh::redis
