/*
 * Formats the current time, moved back by a number of seconds, as UTC text.
 */
#include "support/utc_text.hpp"

#include <ctime>

namespace qm_test {

std::string utc_text(const char* pattern, std::int64_t seconds_back)
{
    const std::time_t at = std::time(nullptr) - seconds_back;
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    // The result must fit in 31 characters plus the terminating NUL.
    char text[32];
    std::strftime(text, sizeof text, pattern, &parts);
    return text;
}

}  // namespace qm_test
