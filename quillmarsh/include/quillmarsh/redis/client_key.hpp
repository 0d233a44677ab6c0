#pragma once
// The eight Redis key names of one client at one moment; a contract with the log-processing writers.

#include "quillmarsh/redis/local_moment.hpp"

#include <string>
#include <string_view>

namespace quillmarsh::redis {

// The whitelisted form names a client's keys per day instead of per minute or hour.
enum class KeyForm { Ordinary, Whitelisted };

struct RedisClientKey {
    std::string vhosts_key;
    std::string ua_key;
    std::string urls_key;
    std::string classes_key;
    std::string hits_key;
    std::string daily_bycode_key;
    std::string code_418_key;
    std::string code_429_key;

    static RedisClientKey make(std::string_view client, const LocalMoment& moment, KeyForm form);
};

// The names shared by all clients, the same as the fields of RedisClientKey in its ordinary form.
std::string minute_hits_key(const LocalMoment& moment);  // "%H%M_hits"

// What a client's report reads of each minute, without the five other names: the same as the
// fields of RedisClientKey in its ordinary form.
struct MinuteReportKeys {
    std::string ua_key;       // "%H%M_<client>_ua"
    std::string urls_key;     // "%H%M_<client>_urls"
    std::string classes_key;  // "%H%M_<client>_classes"
};
MinuteReportKeys minute_report_keys(std::string_view client, const LocalMoment& moment);
std::string vhosts_key(std::string_view client);  // "<client>_vhosts", the ordinary form's

struct HourBlockKeys {
    std::string code_418_key;  // "%F_%H_418"
    std::string code_429_key;  // "%F_%H_429"
};
HourBlockKeys hour_block_keys(const LocalMoment& moment);

}  // namespace quillmarsh::redis
