#pragma once
// Key names of a moment, as a server run in UTC names its keys.

#include <cstdint>
#include <string>

namespace qm_test {

// "%H%M", "%F_%H" and so on of the instant `seconds_back` before now, in UTC.
std::string utc_text(const char* pattern, std::int64_t seconds_back);

}  // namespace qm_test
