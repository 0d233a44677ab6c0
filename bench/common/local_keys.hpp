#pragma once
// Redis key names at a Unix second, as the server makes them (the store library's RedisClientKey,
// in the host's local wall-clock time), so that the replay reads and the growth seeder writes
// the very keys the server's calls read.

#include <cstdint>
#include <string>
#include <string_view>

namespace qmbench {

std::int64_t unix_now();

std::string ua_key(std::string_view client, std::int64_t unix_seconds);
std::string urls_key(std::string_view client, std::int64_t unix_seconds);
std::string classes_key(std::string_view client, std::int64_t unix_seconds);
std::string vhosts_key(std::string_view client);
std::string hits_key(std::int64_t unix_seconds);
std::string code_418_key(std::int64_t unix_seconds);
std::string code_429_key(std::int64_t unix_seconds);

}  // namespace qmbench
