/*
 * Checks that a LocalMoment joins an instant to the UTC offset in force then, and that stepping
 * back works the offset out afresh instead of carrying it along. The tests that call
 * LocalMoment::at put the process in a known zone first, because its result depends on the
 * process-wide TZ setting. Moments then go through the key builders, so the daylight saving cases
 * compare the local minutes and hours that end up in key names.
 */
#include "quillmarsh/redis/client_key.hpp"
#include "quillmarsh/redis/local_moment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace quillmarsh::redis {
namespace {

using namespace std::chrono;

// Puts the process in a time zone for one test and restores the previous one afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        // An unset TZ is removed again rather than set to an empty string, which the C library
        // reads as a setting of its own.
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

system_clock::time_point utc(sys_days day, seconds time_of_day) { return system_clock::time_point(day + time_of_day); }

// The minute key starts with local hour and minute, so 03:00 gives "0300".
std::string minute_stamp(const LocalMoment& moment) { return minute_hits_key(moment).substr(0, 4); }

TEST(LocalMoment, TakesTheOffsetInForceAtTheInstant)
{
    TimeZone berlin("Europe/Berlin");
    EXPECT_EQ(LocalMoment::at(utc(2024y / January / 15, 12h)).utc_offset, 1h);
    EXPECT_EQ(LocalMoment::at(utc(2024y / July / 15, 12h)).utc_offset, 2h);
    // The guards stack up: each saves the zone before it, and destruction in reverse order leads
    // back to the original setting.
    TimeZone new_york("America/New_York");
    EXPECT_EQ(LocalMoment::at(utc(2024y / January / 15, 12h)).utc_offset, -5h);
    TimeZone utc_zone("UTC");
    EXPECT_EQ(LocalMoment::at(utc(2024y / January / 15, 12h)).utc_offset, 0s);
}

TEST(LocalMoment, UnixSecondsDropTheFractionAndIgnoreTheOffset)
{
    // With 999ms added, rounding to the nearest second would give 1709626051.
    const auto instant = utc(2024y / March / 5, 8h + 7min + 30s) + 999ms;
    EXPECT_EQ((LocalMoment{instant, 1h}.unix_seconds()), 1709626050);
    EXPECT_EQ((LocalMoment{instant, -7h}.unix_seconds()), 1709626050);
}

TEST(LocalMoment, MinutesBeforeTheSpringChangeSkipTheMissingHour)
{
    TimeZone berlin("Europe/Berlin");
    // Local 03:01:30 just after clocks went from 02:00 to 03:00 on 2024-03-31.
    const auto now = LocalMoment::at(utc(2024y / March / 31, 1h + 1min + 30s));
    ASSERT_EQ(now.utc_offset, 2h);
    std::vector<std::string> stamps;
    for (int i = 1; i <= 5; ++i) {
        stamps.push_back(minute_stamp(now.shifted_back(seconds(60 * i))));
    }
    // One minute back is 01:00:30 UTC, still at +2h, so 03:00. Two minutes back is 00:59:30 UTC,
    // before the change, so +1h gives 01:59.
    EXPECT_EQ(stamps, (std::vector<std::string>{"0300", "0159", "0158", "0157", "0156"}));
    EXPECT_EQ(now.shifted_back(120s).utc_offset, 1h);
}

TEST(LocalMoment, HoursBeforeTheAutumnChangeRepeatTheDoubledHour)
{
    TimeZone berlin("Europe/Berlin");
    // Local 03:10 CET on 2024-10-27: 02:00-03:00 was lived twice, first in CEST then in CET.
    const auto now = LocalMoment::at(utc(2024y / October / 27, 2h + 10min));
    // Now is 02:10 UTC. One hour back is 01:10 UTC at +1h, two hours back 00:10 UTC at +2h, and
    // both read 02:10 locally, hence the same hour key.
    const auto one_back = now.shifted_back(1h);
    const auto two_back = now.shifted_back(2h);
    EXPECT_EQ(one_back.utc_offset, 1h);
    EXPECT_EQ(two_back.utc_offset, 2h);
    const auto key = [](const LocalMoment& m) { return hour_block_keys(m).code_418_key; };
    EXPECT_EQ(key(now), "2024-10-27_03_418");
    EXPECT_EQ(key(one_back), "2024-10-27_02_418");
    EXPECT_EQ(key(two_back), "2024-10-27_02_418");
    EXPECT_EQ(key(now.shifted_back(3h)), "2024-10-27_01_418");
}

TEST(LocalMoment, ShiftingOutOfTheClockRangeIsAnError)
{
    TimeZone utc_zone("UTC");
    const auto now = LocalMoment::at(utc(2024y / March / 5, 0s));
    const std::int64_t largest_hours_back = 0xFFFFFFFFLL;  // an unsigned 32-bit hour count
    EXPECT_THROW(now.shifted_back(hours(largest_hours_back)), std::out_of_range);
    EXPECT_THROW(now.shifted_back(seconds(std::numeric_limits<std::int64_t>::max())), std::out_of_range);
    // The smallest value has no positive counterpart in 64 bits, so negating it would itself
    // overflow.
    EXPECT_THROW(now.shifted_back(seconds(std::numeric_limits<std::int64_t>::min())), std::out_of_range);
    EXPECT_EQ(now.shifted_back(hours(24 * 365 * 100)).utc_offset, 0s);  // a century back is fine
}

}  // namespace
}  // namespace quillmarsh::redis
