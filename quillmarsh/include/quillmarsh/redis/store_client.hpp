#pragma once
// The connection target parsed from the configured Redis URL, and the budget its connections
// count against. Making one opens nothing.

#include "quillmarsh/util/whatwg_url.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::util {
class CallMemory;
}

namespace quillmarsh::redis {

class RedisSlotSource;
struct StoreTally;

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
    // Where each connection made from this client takes its slot; none: the connections are not
    // counted (tools and tests). The server binds every client to its budget.
    std::shared_ptr<RedisSlotSource> slots;
    // Where the connections count their failures; none: not counted.
    std::shared_ptr<StoreTally> tally;
    // The working memory of the call the connections serve: their read buffers and what their
    // replies are folded into are charged to it. None: not charged (tools and tests).
    std::shared_ptr<util::CallMemory> memory;
};

// Accepts "redis://[user[:password]@]host[:port][/db]", "redis+unix:///path" and "unix:///path";
// refuses "rediss", other schemes, a redis URL without host and a non-numeric database, with
// StoreError. User name and password are percent-decoded. The client has no slots and no memory yet.
StoreClient init_client(const util::Url& url);
// The same for URL text, parsed by the URL standard's rules as the server's configuration parses
// "api.upstream_url": for tools that take the Redis URL on their command line. Text that is no URL
// is refused with StoreError too.
StoreClient init_client(std::string_view url_text);

// Where the client connects, for messages: "host:port" or the socket path. Never the password.
std::string describe_endpoint(const StoreClient& client);

}  // namespace quillmarsh::redis
