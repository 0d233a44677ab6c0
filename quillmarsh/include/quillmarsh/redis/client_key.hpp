#pragma once
// The eight Redis key names of one client at one moment; a contract with the log-processing writers.

#include "quillmarsh/redis/local_moment.hpp"

#include <string>
#include <string_view>

namespace quillmarsh::redis {

struct RedisClientKey {
    std::string vhosts_key;
    std::string ua_key;
    std::string urls_key;
    std::string classes_key;
    std::string hits_key;
    std::string daily_bycode_key;
    std::string code_418_key;
    std::string code_429_key;

    static RedisClientKey make(std::string_view client, const LocalMoment& moment, bool whitelisted);
};

}  // namespace quillmarsh::redis
