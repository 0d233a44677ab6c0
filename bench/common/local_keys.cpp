#include "local_keys.hpp"

#include "quillmarsh/redis/client_key.hpp"
#include "quillmarsh/redis/local_moment.hpp"

#include <chrono>

namespace qmbench {
namespace {

using quillmarsh::redis::KeyForm;
using quillmarsh::redis::LocalMoment;
using quillmarsh::redis::RedisClientKey;

LocalMoment moment_at(std::int64_t unix_seconds)
{
    return LocalMoment::at(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

RedisClientKey client_keys(std::string_view client, std::int64_t unix_seconds)
{
    return RedisClientKey::make(client, moment_at(unix_seconds), KeyForm::Ordinary);
}

}  // namespace

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ua_key(std::string_view client, std::int64_t unix_seconds)
{
    return client_keys(client, unix_seconds).ua_key;
}
std::string urls_key(std::string_view client, std::int64_t unix_seconds)
{
    return client_keys(client, unix_seconds).urls_key;
}
std::string classes_key(std::string_view client, std::int64_t unix_seconds)
{
    return client_keys(client, unix_seconds).classes_key;
}
// The virtual hosts' key has no time in it: any moment names it.
std::string vhosts_key(std::string_view client) { return client_keys(client, 0).vhosts_key; }
std::string hits_key(std::int64_t unix_seconds) { return quillmarsh::redis::minute_hits_key(moment_at(unix_seconds)); }
std::string code_418_key(std::int64_t unix_seconds)
{
    return quillmarsh::redis::hour_block_keys(moment_at(unix_seconds)).code_418_key;
}
std::string code_429_key(std::int64_t unix_seconds)
{
    return quillmarsh::redis::hour_block_keys(moment_at(unix_seconds)).code_429_key;
}

}  // namespace qmbench
