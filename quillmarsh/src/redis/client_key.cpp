#include "quillmarsh/redis/client_key.hpp"

#include <array>
#include <utility>

namespace quillmarsh::redis {
namespace {

// The local wall-clock fields that the key names are made of, as fixed-width digit texts.
struct WallClockTexts {
    std::array<char, 4> minute_stamp;  // "%H%M"
    std::array<char, 10> date;         // "%F"

    // The views point into this object's arrays, so it must outlive them; join copies the
    // characters into the finished key.
    std::string_view minute() const { return {minute_stamp.data(), minute_stamp.size()}; }
    std::string_view day() const { return {date.data(), date.size()}; }
    std::string_view hh() const { return minute().substr(0, 2); }  // "%H"
};

// Fills from the last digit backwards, so 7 with width 2 gives "07". Digits beyond the width are
// dropped, and the value must not be negative.
void put_digits(char* out, std::int64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

WallClockTexts wall_clock_texts(const LocalMoment& moment)
{
    using namespace std::chrono;
    // The offset is added before the split, so date and time both come out local: 23:30 UTC with
    // an offset of 3600 seconds gives the next day and "0030".
    const std::int64_t local_seconds = moment.unix_seconds() + moment.utc_offset.count();
    const sys_seconds local_time{seconds(local_seconds)};
    // Rounds down, not towards zero, so the time of day stays non-negative before 1970 as well.
    const auto day = floor<days>(local_time);
    const hh_mm_ss time_of_day{local_time - day};
    const year_month_day date{day};

    WallClockTexts texts{};
    // Every instant the clock type can hold lies in the years 1677 to 2262: always four digits.
    put_digits(texts.date.data(), static_cast<int>(date.year()), 4);
    texts.date[4] = '-';
    put_digits(texts.date.data() + 5, static_cast<unsigned>(date.month()), 2);
    texts.date[7] = '-';
    put_digits(texts.date.data() + 8, static_cast<unsigned>(date.day()), 2);
    put_digits(texts.minute_stamp.data(), time_of_day.hours().count(), 2);
    put_digits(texts.minute_stamp.data() + 2, time_of_day.minutes().count(), 2);
    return texts;
}

std::string join(std::initializer_list<std::string_view> parts)
{
    std::size_t size = 0;
    for (auto part : parts) {
        size += part.size();
    }
    std::string out;
    out.reserve(size);
    for (auto part : parts) {
        out.append(part);
    }
    return out;
}

std::string hits_key(const WallClockTexts& t) { return join({t.minute(), "_hits"}); }

// Holds no client name, so all ordinary clients share these keys within an hour, for example
// "2024-05-01_13_418".
HourBlockKeys block_keys(const WallClockTexts& t)
{
    return HourBlockKeys{
        .code_418_key = join({t.day(), "_", t.hh(), "_418"}),
        .code_429_key = join({t.day(), "_", t.hh(), "_429"}),
    };
}

MinuteReportKeys report_keys(std::string_view client, const WallClockTexts& t)
{
    return MinuteReportKeys{
        .ua_key = join({t.minute(), "_", client, "_ua"}),
        .urls_key = join({t.minute(), "_", client, "_urls"}),
        .classes_key = join({t.minute(), "_", client, "_classes"}),
    };
}

RedisClientKey ordinary_keys(std::string_view client, const WallClockTexts& t)
{
    HourBlockKeys hour_keys = block_keys(t);
    MinuteReportKeys minute_keys = report_keys(client, t);
    return RedisClientKey{
        .vhosts_key = vhosts_key(client),
        .ua_key = std::move(minute_keys.ua_key),
        .urls_key = std::move(minute_keys.urls_key),
        .classes_key = std::move(minute_keys.classes_key),
        .hits_key = hits_key(t),
        .daily_bycode_key = join({"daily_bycode_", t.day()}),
        .code_418_key = std::move(hour_keys.code_418_key),
        .code_429_key = std::move(hour_keys.code_429_key),
    };
}

RedisClientKey whitelisted_keys(std::string_view client, const WallClockTexts& t)
{
    // The base carries the day and the client but no minute or hour, so the keys built on it, 418
    // and 429 included, stay the same for a whole local day.
    const std::string base = join({"wl_", t.day(), "_", client});
    return RedisClientKey{
        .vhosts_key = join({"wl_", base, "_vhosts"}),
        .ua_key = join({base, "_ua"}),
        .urls_key = join({base, "_urls"}),
        .classes_key = join({base, "_classes"}),
        .hits_key = hits_key(t),
        .daily_bycode_key = join({"wl_daily_bycode_", t.day()}),
        .code_418_key = join({base, "_418"}),
        .code_429_key = join({base, "_429"}),
    };
}

}  // namespace

std::string vhosts_key(std::string_view client) { return join({client, "_vhosts"}); }

RedisClientKey RedisClientKey::make(std::string_view client, const LocalMoment& moment, KeyForm form)
{
    const WallClockTexts texts = wall_clock_texts(moment);
    return form == KeyForm::Whitelisted ? whitelisted_keys(client, texts) : ordinary_keys(client, texts);
}

MinuteReportKeys minute_report_keys(std::string_view client, const LocalMoment& moment)
{
    return report_keys(client, wall_clock_texts(moment));
}

std::string minute_hits_key(const LocalMoment& moment) { return hits_key(wall_clock_texts(moment)); }

HourBlockKeys hour_block_keys(const LocalMoment& moment) { return block_keys(wall_clock_texts(moment)); }

}  // namespace quillmarsh::redis
