/*
 * Turns a Unix second into Redis key names by formatting it in the host's time zone and joining
 * the stamp with a client and a suffix. Per-client minute keys share one helper, while the hourly
 * code keys use a date and hour stamp. The results depend on the process's time zone, so both
 * sides of a comparison must run with the same one.
 */
#include "local_keys.hpp"

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace qmbench {
namespace {

std::string local_format(std::int64_t unix_seconds, const char* pattern)
{
    const std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    // The reentrant form fills a local struct, so concurrent callers do not share a static buffer.
    if (localtime_r(&time, &local) == nullptr) {
        throw std::runtime_error("time not representable");
    }
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, pattern, &local);
    return std::string(text, length);
}

std::string per_minute_key(std::string_view client, std::int64_t unix_seconds, std::string_view suffix)
{
    std::string key = minute_stamp(unix_seconds);
    key += '_';
    key += client;
    key += suffix;
    return key;
}

}  // namespace

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string minute_stamp(std::int64_t unix_seconds) { return local_format(unix_seconds, "%H%M"); }
std::string date_hour(std::int64_t unix_seconds) { return local_format(unix_seconds, "%F_%H"); }

std::string ua_key(std::string_view client, std::int64_t unix_seconds)
{
    return per_minute_key(client, unix_seconds, "_ua");
}
std::string urls_key(std::string_view client, std::int64_t unix_seconds)
{
    return per_minute_key(client, unix_seconds, "_urls");
}
std::string classes_key(std::string_view client, std::int64_t unix_seconds)
{
    return per_minute_key(client, unix_seconds, "_classes");
}
// Carries no time at all, so a client has one such key.
std::string vhosts_key(std::string_view client) { return std::string(client) + "_vhosts"; }
std::string hits_key(std::int64_t unix_seconds) { return minute_stamp(unix_seconds) + "_hits"; }
// Keeps the date, unlike the minute keys: 06:00 to 06:59 on one day share a key such as
// 2026-12-14_06_418.
std::string code_418_key(std::int64_t unix_seconds) { return date_hour(unix_seconds) + "_418"; }
std::string code_429_key(std::int64_t unix_seconds) { return date_hour(unix_seconds) + "_429"; }

}  // namespace qmbench
