#pragma once
// Redis key names as the log-processing writers make them, from the host's local wall-clock time
// at a Unix second. Written independently of the server's own key code so that a command trace
// of the two can be compared.

#include <cstdint>
#include <string>
#include <string_view>

namespace qmbench {

std::int64_t unix_now();

std::string minute_stamp(std::int64_t unix_seconds);  // "%H%M" local
std::string date_hour(std::int64_t unix_seconds);     // "%F_%H" local

std::string ua_key(std::string_view client, std::int64_t unix_seconds);
std::string urls_key(std::string_view client, std::int64_t unix_seconds);
std::string classes_key(std::string_view client, std::int64_t unix_seconds);
std::string vhosts_key(std::string_view client);
std::string hits_key(std::int64_t unix_seconds);
std::string code_418_key(std::int64_t unix_seconds);
std::string code_429_key(std::int64_t unix_seconds);

}  // namespace qmbench
