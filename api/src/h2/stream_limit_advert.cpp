#include "h2/stream_limit_advert.hpp"

#include <nghttp2/nghttp2.h>

#include <iterator>

namespace quillmarsh::api::h2 {
namespace {

constexpr std::size_t frame_header_bytes = 9;
constexpr std::uint8_t settings_frame_type = 0x04;

}  // namespace

bool advertise_stream_limit(std::vector<std::uint8_t>& out, std::size_t frame_start, std::uint32_t limit)
{
    if (out.size() < frame_start + frame_header_bytes || out[frame_start + 3] != settings_frame_type
        || out[frame_start + 4] != 0) {
        return false;
    }
    const std::size_t length =
        (std::size_t{out[frame_start]} << 16) | (std::size_t{out[frame_start + 1]} << 8) | out[frame_start + 2];
    const std::size_t end = frame_start + frame_header_bytes + length;
    if (out.size() < end) {
        return false;
    }
    const std::uint8_t entry[6] = {0,
                                   NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                                   static_cast<std::uint8_t>(limit >> 24),
                                   static_cast<std::uint8_t>(limit >> 16),
                                   static_cast<std::uint8_t>(limit >> 8),
                                   static_cast<std::uint8_t>(limit)};
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(end), std::begin(entry), std::end(entry));
    const std::size_t new_length = length + sizeof entry;
    out[frame_start] = static_cast<std::uint8_t>(new_length >> 16);
    out[frame_start + 1] = static_cast<std::uint8_t>(new_length >> 8);
    out[frame_start + 2] = static_cast<std::uint8_t>(new_length);
    return true;
}

}  // namespace quillmarsh::api::h2
