#pragma once
// The values an operator gives the server in its environment: each parsed strictly, so that a
// typo ends the start instead of leaving a feature silently off.

#include <chrono>
#include <string_view>

namespace quillmarsh::api::server {

inline constexpr std::chrono::seconds longest_drain{3600};

// "1": on; "0" or "": off. Throws std::invalid_argument for anything else.
bool parse_switch(std::string_view value);

// A whole number of seconds, 0 to 3600, in decimal digits alone; "" is 0. Throws
// std::invalid_argument for anything else.
std::chrono::seconds parse_drain_seconds(std::string_view value);

}  // namespace quillmarsh::api::server
