/*
 * Turns a header value into nanoseconds: the last character picks a unit length, the digits before
 * it form the amount, and their product is capped.
 */
#include "rpc/grpc_timeout.hpp"

#include <cstdint>

namespace quillmarsh::api::rpc {

namespace {

constexpr std::size_t max_digits = 8;

std::optional<std::chrono::nanoseconds> unit_length(char unit)
{
    using namespace std::chrono;
    switch (unit) {
        case 'H': return hours{1};
        case 'M': return minutes{1};
        case 'S': return seconds{1};
        case 'm': return milliseconds{1};
        case 'u': return microseconds{1};
        case 'n': return nanoseconds{1};
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value)
{
    // Sizes below 2 must go first: back() below needs a character, and at least one digit has to
    // precede the unit.
    if (value.size() < 2 || value.size() > max_digits + 1) {
        return std::nullopt;
    }
    const auto unit = unit_length(value.back());
    if (!unit) {
        return std::nullopt;
    }
    std::int64_t amount = 0;
    for (const char digit : value.substr(0, value.size() - 1)) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        // Eight digits reach at most 99999999, so this cannot overflow.
        amount = amount * 10 + (digit - '0');
    }
    // Long timeouts (99999999 hours) exceed a 64-bit nanosecond count: they saturate, which
    // still means about 292 years.
    if (amount > std::chrono::nanoseconds::max().count() / unit->count()) {
        // For 'H' the quotient is 2562047, so 2562048H already saturates; dividing keeps the check
        // itself from overflowing.
        return std::chrono::nanoseconds::max();
    }
    return *unit * amount;
}

}  // namespace quillmarsh::api::rpc
