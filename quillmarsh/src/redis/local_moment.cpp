/*
 * Pairs an instant with the UTC offset that the system's time zone has at that instant. Both now()
 * and shifted_back() build their result through at(), so a shift across a daylight saving change
 * picks up the offset in force at the new instant.
 */
#include "quillmarsh/redis/local_moment.hpp"

#include <ctime>
#include <stdexcept>

namespace quillmarsh::redis {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

std::int64_t floor_seconds(system_clock::time_point instant)
{
    // Rounds towards negative infinity: half a second before the epoch gives -1, where a plain
    // cast would give 0.
    return std::chrono::floor<seconds>(instant.time_since_epoch()).count();
}

}  // namespace

LocalMoment LocalMoment::at(system_clock::time_point instant)
{
    const std::time_t whole = static_cast<std::time_t>(floor_seconds(instant));
    std::tm local{};
    if (::localtime_r(&whole, &local) == nullptr) {
        throw std::out_of_range("the local time of this instant cannot be represented");
    }
    return LocalMoment{instant, seconds(local.tm_gmtoff)};
}

LocalMoment LocalMoment::now() { return at(system_clock::now()); }

LocalMoment LocalMoment::shifted_back(seconds by) const
{
    // The clock counts in a unit finer than seconds: a large shift would overflow it silently.
    using Tick = system_clock::duration;
    // The bounds sit one second inside the clock's truncated limits, because the instant's
    // fraction of a second is still added to the floored value.
    constexpr auto lowest = std::chrono::duration_cast<seconds>(Tick::min()).count() + 1;
    constexpr auto highest = std::chrono::duration_cast<seconds>(Tick::max()).count() - 1;
    std::int64_t shifted = 0;
    if (__builtin_sub_overflow(floor_seconds(instant), by.count(), &shifted) || shifted < lowest || shifted > highest) {
        throw std::out_of_range("a moment shifted back by " + std::to_string(by.count())
                                + " seconds cannot be represented");
    }
    return at(instant - std::chrono::duration_cast<Tick>(by));
}

std::int64_t LocalMoment::unix_seconds() const { return floor_seconds(instant); }

}  // namespace quillmarsh::redis
