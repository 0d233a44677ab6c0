#include "server/environment_values.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quillmarsh::api::server {

bool parse_switch(std::string_view value)
{
    if (value == "1") {
        return true;
    }
    if (value == "0" || value.empty()) {
        return false;
    }
    throw std::invalid_argument("expected 1 (on) or 0 (off)");
}

std::chrono::seconds parse_drain_seconds(std::string_view value)
{
    const auto refused = [] {
        return std::invalid_argument("expected a whole number of seconds from 0 to "
                                     + std::to_string(longest_drain.count()));
    };
    if (value.empty()) {
        return std::chrono::seconds{0};
    }
    if (value.size() > 4 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw refused();
    }
    const std::chrono::seconds seconds{std::stoi(std::string(value))};
    if (seconds > longest_drain) {
        throw refused();
    }
    return seconds;
}

}  // namespace quillmarsh::api::server
