#pragma once
// Where the seeder writes: the Redis URL, read by the same rules as the server's, with an optional
// host and port laid over it.

#include "quillmarsh/redis/store_client.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::seed {

struct TargetOverrides {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

// Throws StoreError for a text that is no URL or a URL the server would refuse; the server's own
// parser reads it, so a password holds whatever the server's would ("p@ss" raw or as "p%40ss").
// A host or port override turns a Unix-socket URL into TCP (127.0.0.1:6379 for the part not given).
redis::StoreClient resolve_target(const std::string& redis_url, const TargetOverrides& overrides);

}  // namespace quillmarsh::seed
