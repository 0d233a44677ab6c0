// The stream limit written into the server's first SETTINGS frame: only into a whole SETTINGS
// frame without ACK, and any other first frame is told, so that the session can end the connection
// rather than run without the limit it means to advertise.
#include "h2/stream_limit_advert.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmarsh::api::h2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint8_t type, std::uint8_t flags, const Bytes& payload)
{
    Bytes out{0, 0, static_cast<std::uint8_t>(payload.size()), type, flags, 0, 0, 0, 0};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

const Bytes initial_window_entry{0, 0x04, 0, 0, 0xff, 0xff};
const Bytes stream_limit_entry{0, 0x03, 0, 0, 0, 100};

Bytes joined(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

struct AdvertCase {
    std::string name;
    Bytes out;
    std::size_t frame_start;
    bool advertised;
    Bytes expected;  // `out` afterwards
};

void PrintTo(const AdvertCase& c, std::ostream* os) { *os << c.name; }

class StreamLimitAdvert : public ::testing::TestWithParam<AdvertCase> {};

TEST_P(StreamLimitAdvert, GoesIntoTheFirstSettingsOnly)
{
    Bytes out = GetParam().out;
    EXPECT_EQ(advertise_stream_limit(out, GetParam().frame_start, 100), GetParam().advertised);
    EXPECT_EQ(out, GetParam().expected);
}

const Bytes settings = frame(0x04, 0, initial_window_entry);
const Bytes settings_with_limit = frame(0x04, 0, joined(initial_window_entry, stream_limit_entry));
const Bytes window_update = frame(0x08, 0, {0, 0, 0x10, 0});
const Bytes settings_ack = frame(0x04, 0x01, {});
const Bytes ping = frame(0x06, 0, Bytes(8, 0));
const Bytes truncated_settings(settings.begin(), settings.end() - 2);

INSTANTIATE_TEST_SUITE_P(
    Table, StreamLimitAdvert,
    ::testing::Values(AdvertCase{"Settings", settings, 0, true, settings_with_limit},
                      AdvertCase{"SettingsThenMore", joined(settings, window_update), 0, true,
                                 joined(settings_with_limit, window_update)},
                      AdvertCase{"SettingsAfterEarlierOutput", joined(window_update, settings), window_update.size(),
                                 true, joined(window_update, settings_with_limit)},
                      AdvertCase{"AnotherFrameFirst", joined(ping, settings), 0, false, joined(ping, settings)},
                      AdvertCase{"SettingsAcknowledgement", settings_ack, 0, false, settings_ack},
                      AdvertCase{"PartOfAFrameHeader", Bytes{0, 0, 6, 0x04}, 0, false, Bytes{0, 0, 6, 0x04}},
                      AdvertCase{"PartOfTheSettings", truncated_settings, 0, false, truncated_settings},
                      AdvertCase{"Nothing", Bytes{}, 0, false, Bytes{}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmarsh::api::h2
