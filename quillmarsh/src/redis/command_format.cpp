#include "command_format.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>

namespace quillmarsh::redis {
namespace {

constexpr std::size_t number_room = std::numeric_limits<std::size_t>::digits10 + 1;

// Writes `marker`, the number and "\r\n" at `at`; returns the end.
char* header(char* at, char marker, std::size_t number)
{
    *at++ = marker;
    at = std::to_chars(at, at + number_room, number).ptr;
    *at++ = '\r';
    *at++ = '\n';
    return at;
}

}  // namespace

void format_command(const std::vector<std::string>& args, std::string& out)
{
    // Sized once for the longest numbers, then cut to what was written: no growth while writing.
    std::size_t room = 3 + number_room;
    for (const auto& arg : args) {
        room += 5 + number_room + arg.size();
    }
    out.resize(room);
    char* at = header(out.data(), '*', args.size());
    for (const auto& arg : args) {
        at = header(at, '$', arg.size());
        at = std::copy(arg.begin(), arg.end(), at);
        *at++ = '\r';
        *at++ = '\n';
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace quillmarsh::redis
