#include "quillmarsh/redis/client_key.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmarsh::redis {
namespace {

using namespace std::chrono;

// Day and time of day are given in UTC; the offset is not added to the instant but kept beside it,
// for make to apply.
LocalMoment utc_moment(sys_days day, seconds time_of_day, seconds offset)
{
    return LocalMoment{system_clock::time_point(day + time_of_day), offset};
}

// 2024-03-05 08:07:30 UTC at +01:00: local 09:07:30.
const LocalMoment worked_example = utc_moment(2024y / March / 5, 8h + 7min + 30s, 1h);

// Puts the names in a fixed order that the expected lists below follow; a failed comparison then
// prints all eight.
std::vector<std::string> fields(const RedisClientKey& k)
{
    return {k.vhosts_key, k.ua_key,           k.urls_key,     k.classes_key,
            k.hits_key,   k.daily_bycode_key, k.code_418_key, k.code_429_key};
}

// The names differ in how long they stay the same: the virtual hosts key holds no time, the key
// for agents, URLs, classes and hits changes each minute, the 418 and 429 keys each hour and
// daily_bycode each day.
TEST(RedisClientKey, OrdinaryNamesOfTheWorkedExample)
{
    EXPECT_EQ(fields(RedisClientKey::make("203.0.113.7", worked_example, KeyForm::Ordinary)),
              (std::vector<std::string>{"203.0.113.7_vhosts", "0907_203.0.113.7_ua", "0907_203.0.113.7_urls",
                                        "0907_203.0.113.7_classes", "0907_hits", "daily_bycode_2024-03-05",
                                        "2024-03-05_09_418", "2024-03-05_09_429"}));
}

// In this form agents, URLs and classes go by date and no longer by minute, and the 418 and 429
// keys hold the client in place of the hour. The hits key is the same in both forms.
TEST(RedisClientKey, WhitelistedNamesOfTheWorkedExample)
{
    EXPECT_EQ(fields(RedisClientKey::make("203.0.113.7", worked_example, KeyForm::Whitelisted)),
              (std::vector<std::string>{"wl_wl_2024-03-05_203.0.113.7_vhosts", "wl_2024-03-05_203.0.113.7_ua",
                                        "wl_2024-03-05_203.0.113.7_urls", "wl_2024-03-05_203.0.113.7_classes",
                                        "0907_hits", "wl_daily_bycode_2024-03-05", "wl_2024-03-05_203.0.113.7_418",
                                        "wl_2024-03-05_203.0.113.7_429"}));
}

// Code without a client at hand gets these names from the two free functions. If they and make
// drifted apart, one side would read keys the other never names.
TEST(RedisClientKey, TimeNamesDoNotDependOnTheClient)
{
    const auto hour_keys = hour_block_keys(worked_example);
    EXPECT_EQ(minute_hits_key(worked_example), "0907_hits");
    EXPECT_EQ(hour_keys.code_418_key, "2024-03-05_09_418");
    EXPECT_EQ(hour_keys.code_429_key, "2024-03-05_09_429");
    for (const char* client : {"0.0.0.0", "198.51.100.1", ""}) {
        SCOPED_TRACE(client);
        const auto keys = RedisClientKey::make(client, worked_example, KeyForm::Ordinary);
        EXPECT_EQ(keys.hits_key, minute_hits_key(worked_example));
        EXPECT_EQ(keys.code_418_key, hour_keys.code_418_key);
        EXPECT_EQ(keys.code_429_key, hour_keys.code_429_key);
        EXPECT_EQ(keys.daily_bycode_key, "daily_bycode_2024-03-05");
    }
}

TEST(RedisClientKey, ReportNamesAreTheOrdinaryOnes)
{
    for (const LocalMoment& moment : {worked_example, utc_moment(2023y / December / 31, 23h + 59min + 59s, 2h),
                                      utc_moment(2024y / February / 29, 0s, -5h)}) {
        for (const char* client : {"203.0.113.7", "2001:db8::1", ""}) {
            SCOPED_TRACE(client);
            const auto all = RedisClientKey::make(client, moment, KeyForm::Ordinary);
            const auto minute = minute_report_keys(client, moment);
            EXPECT_EQ(minute.ua_key, all.ua_key);
            EXPECT_EQ(minute.urls_key, all.urls_key);
            EXPECT_EQ(minute.classes_key, all.classes_key);
            EXPECT_EQ(vhosts_key(client), all.vhosts_key);
        }
    }
}

// One moment and the names expected for it; the minute stamp is completed with _hits and _c_ua in
// the test.
struct WallClockCase {
    const char* label;
    LocalMoment moment;
    const char* minute_stamp;
    const char* date_hour_418;
    const char* daily;
};

TEST(RedisClientKey, FollowsTheLocalWallClock)
{
    // The offset may carry the date either way: 23:30 at +1h is 00:30 on the next day, 02:15 at
    // -5h is 21:15 on the day before. At 5h 30min the minutes move too, 04:00 becoming 09:30.
    // Before 1970 the time since the epoch is negative, so the day must be rounded down; rounding
    // towards zero would name the following day.
    const std::vector<WallClockCase> cases = {
        {"offset moves the date forward", utc_moment(2024y / March / 5, 23h + 30min, 1h), "0030", "2024-03-06_00_418",
         "daily_bycode_2024-03-06"},
        {"negative offset moves it back", utc_moment(2024y / March / 6, 2h + 15min, -5h), "2115", "2024-03-05_21_418",
         "daily_bycode_2024-03-05"},
        {"local midnight", utc_moment(2024y / March / 5, 23h, 1h), "0000", "2024-03-06_00_418",
         "daily_bycode_2024-03-06"},
        {"last minute of a year", utc_moment(2023y / December / 31, 23h + 59min + 59s, 0s), "2359", "2023-12-31_23_418",
         "daily_bycode_2023-12-31"},
        {"leap day with a half-hour offset", utc_moment(2024y / February / 29, 4h, 5h + 30min), "0930",
         "2024-02-29_09_418", "daily_bycode_2024-02-29"},
        {"before 1970", utc_moment(1969y / July / 20, 20h + 17min + 40s, 0s), "2017", "1969-07-20_20_418",
         "daily_bycode_1969-07-20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto keys = RedisClientKey::make("c", c.moment, KeyForm::Ordinary);
        EXPECT_EQ(keys.hits_key, std::string(c.minute_stamp) + "_hits");
        EXPECT_EQ(keys.ua_key, std::string(c.minute_stamp) + "_c_ua");
        EXPECT_EQ(keys.code_418_key, c.date_hour_418);
        EXPECT_EQ(keys.daily_bycode_key, c.daily);
    }
}

// The first two moments are local 09:07:00 and 09:07:59.999, the two ends of one minute; the third
// is 09:08:00.
TEST(RedisClientKey, SameLocalMinuteGivesTheSameNames)
{
    const auto early = utc_moment(2024y / March / 5, 8h + 7min, 1h);
    const auto late = LocalMoment{early.instant + 59s + 999ms, 1h};
    EXPECT_EQ(fields(RedisClientKey::make("c", early, KeyForm::Ordinary)),
              fields(RedisClientKey::make("c", late, KeyForm::Ordinary)));
    const auto next = LocalMoment{early.instant + 60s, 1h};
    // Only a name with a minute stamp can tell these two apart; the virtual hosts, hour and day
    // names are still equal.
    EXPECT_NE(RedisClientKey::make("c", early, KeyForm::Ordinary).ua_key,
              RedisClientKey::make("c", next, KeyForm::Ordinary).ua_key);
}

TEST(RedisClientKey, CopiesTheClientTextVerbatim)
{
    // The client is neither escaped nor checked, so underscores, blanks, NUL and invalid UTF-8 all
    // reach the key. The text with a NUL needs its length of 8, since a plain literal would end
    // after "nul".
    const std::vector<std::string> clients = {"", "2001:db8::1", "a_b c\t%\"'*", std::string("nul\0byte", 8),
                                              "\xff\xfe not utf-8"};
    for (const auto& client : clients) {
        SCOPED_TRACE(client);
        const auto ordinary = RedisClientKey::make(client, worked_example, KeyForm::Ordinary);
        EXPECT_EQ(ordinary.vhosts_key, client + "_vhosts");
        EXPECT_EQ(ordinary.ua_key, "0907_" + client + "_ua");
        EXPECT_EQ(ordinary.urls_key, "0907_" + client + "_urls");
        EXPECT_EQ(ordinary.classes_key, "0907_" + client + "_classes");
        const auto whitelisted = RedisClientKey::make(client, worked_example, KeyForm::Whitelisted);
        EXPECT_EQ(whitelisted.vhosts_key, "wl_wl_2024-03-05_" + client + "_vhosts");
        EXPECT_EQ(whitelisted.code_429_key, "wl_2024-03-05_" + client + "_429");
    }
    // With no client the two underscores around it meet.
    EXPECT_EQ(RedisClientKey::make("", worked_example, KeyForm::Ordinary).ua_key, "0907__ua");
}

}  // namespace
}  // namespace quillmarsh::redis
