#pragma once
// The connection target parsed from the configured Redis URL. Making one opens nothing.

#include "quillmarsh/util/whatwg_url.hpp"

#include <boost/url/url_view.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quillmarsh::redis {

struct TcpEndpoint {
    std::string host;
    std::uint16_t port = 6379;
    friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

struct UnixEndpoint {
    std::string path;
    friend bool operator==(const UnixEndpoint&, const UnixEndpoint&) = default;
};

struct StoreClient {
    std::variant<TcpEndpoint, UnixEndpoint> endpoint;
    std::int64_t database = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// Accepts "redis://[user[:password]@]host[:port][/db]", "redis+unix:///path" and "unix:///path";
// refuses "rediss", other schemes, a redis URL without host and a non-numeric database, with
// StoreError. User name and password are percent-decoded.
StoreClient init_client(const util::Url& url);
// The same for a URL parsed by Boost.URL: its text is parsed again by the URL standard's rules.
StoreClient init_client(boost::urls::url_view url);

// Where the client connects, for messages: "host:port" or the socket path. Never the password.
std::string describe_endpoint(const StoreClient& client);

}  // namespace quillmarsh::redis
