#pragma once
// An instant together with the host's UTC offset in force at that instant.

#include <chrono>
#include <cstdint>

namespace quillmarsh::redis {

struct LocalMoment {
    std::chrono::system_clock::time_point instant;
    std::chrono::seconds utc_offset{0};  // seconds east of UTC

    // The host's local offset looked up for this very instant (daylight saving included).
    static LocalMoment at(std::chrono::system_clock::time_point instant);
    static LocalMoment now();

    // The instant `by` earlier, with the offset looked up afresh for that earlier instant. Throws
    // std::out_of_range when that instant lies outside the clock's range (about 1678 to 2261).
    LocalMoment shifted_back(std::chrono::seconds by) const;

    // Unix time in whole seconds, the fraction dropped; the offset does not enter it.
    std::int64_t unix_seconds() const;

    friend bool operator==(const LocalMoment&, const LocalMoment&) = default;
};

}  // namespace quillmarsh::redis
