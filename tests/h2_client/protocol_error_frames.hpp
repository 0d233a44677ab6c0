#pragma once
// Frames a server must answer with GOAWAY PROTOCOL_ERROR (or COMPRESSION_ERROR), sent right after
// a valid preface and SETTINGS: one table for the session's tests and for the tests over sockets.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qm_test {

struct FrameCase {
    std::string name;
    std::vector<std::uint8_t> frame;
};

inline void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<FrameCase>& protocol_error_frames()
{
    static const std::vector<FrameCase> frames = {
        // DATA on stream 0.
        {"DataOnConnectionStream", {0, 0, 1, 0x0, 0x0, 0, 0, 0, 0, 'x'}},
        // HEADERS on an even (server-initiated) stream id.
        {"HeadersOnEvenStream", {0, 0, 1, 0x1, 0x4, 0, 0, 0, 2, 0x82}},
        // SETTINGS with a length that is not a multiple of 6.
        {"SettingsOfBadLength", {0, 0, 5, 0x4, 0x0, 0, 0, 0, 0, 0, 3, 0, 0, 0}},
        // A header block that HPACK cannot decode.
        {"UndecodableHeaderBlock", {0, 0, 2, 0x1, 0x5, 0, 0, 0, 1, 0xFF, 0xFF}},
    };
    return frames;
}

}  // namespace qm_test
