// Strict UTF-8 validation (the request decoders' check of client_ip and the store replies' check of
// texts), cross-checked with libprotobuf's own check of proto3 strings.

#include "quillmarsh/util/utf8.hpp"

#include <trafficstats.pb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::util {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

// A ClientRequest whose client_ip (field 1, length-delimited) holds `bytes`.
Bytes client_request_with(const Bytes& bytes)
{
    Bytes out = {0x0A};
    for (std::size_t length = bytes.size();; length >>= 7) {
        if (length < 0x80) {
            out.push_back(static_cast<std::uint8_t>(length));
            break;
        }
        out.push_back(static_cast<std::uint8_t>(length | 0x80));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

struct Utf8Case {
    std::string name;
    Bytes bytes;
    bool valid;
};

TEST(Utf8, AcceptsWellFormedTextOnly)
{
    const Utf8Case rows[] = {
        {"empty", {}, true},
        {"ASCII with NUL", Bytes{'a', 0x00, 0x7F}, true},
        {"smallest two-byte", Bytes{0xC2, 0x80}, true},
        {"largest two-byte", Bytes{0xDF, 0xBF}, true},
        {"smallest three-byte", Bytes{0xE0, 0xA0, 0x80}, true},
        {"just below the surrogates", Bytes{0xED, 0x9F, 0xBF}, true},
        {"just above the surrogates", Bytes{0xEE, 0x80, 0x80}, true},
        {"largest three-byte", Bytes{0xEF, 0xBF, 0xBF}, true},
        {"smallest four-byte", Bytes{0xF0, 0x90, 0x80, 0x80}, true},
        {"largest code point", Bytes{0xF4, 0x8F, 0xBF, 0xBF}, true},
        {"mixed text", text("h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!"), true},
        {"long ASCII runs around a sequence",
         text("0123456789abcdef\xC3\xA9"
              "0123456789abcdef"),
         true},

        {"lone continuation byte", Bytes{0x80}, false},
        {"overlong two-byte C0", Bytes{0xC0, 0x80}, false},
        {"overlong two-byte C1", Bytes{0xC1, 0xBF}, false},
        {"overlong three-byte", Bytes{0xE0, 0x9F, 0xBF}, false},
        {"first surrogate", Bytes{0xED, 0xA0, 0x80}, false},
        {"last surrogate", Bytes{0xED, 0xBF, 0xBF}, false},
        {"overlong four-byte", Bytes{0xF0, 0x8F, 0xBF, 0xBF}, false},
        {"above U+10FFFF", Bytes{0xF4, 0x90, 0x80, 0x80}, false},
        {"lead byte F5", Bytes{0xF5, 0x80, 0x80, 0x80}, false},
        {"byte FF", Bytes{0xFF}, false},
        {"two-byte cut off", Bytes{'a', 0xC3}, false},
        {"three-byte cut off", Bytes{0xE2, 0x82}, false},
        {"four-byte cut off", Bytes{0xF0, 0x9F, 0x98}, false},
        {"ASCII where a continuation is due", Bytes{0xC3, 0x28}, false},
        {"bad third byte", Bytes{0xE2, 0x82, 0x28}, false},
        {"bad fourth byte", Bytes{0xF0, 0x9F, 0x98, 0x28}, false},
        {"extra continuation byte", Bytes{0xC3, 0xA9, 0xA9}, false},
        {"bad byte after a long ASCII run", text("0123456789abcdef\xFF"), false},
        {"bad byte inside an eight-byte block", text("01234\xC3(7"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_valid_utf8({reinterpret_cast<const char*>(row.bytes.data()), row.bytes.size()}), row.valid);

        const Bytes request = client_request_with(row.bytes);
        const google::protobuf::LogSilencer quiet;  // it logs every string that is not UTF-8
        trafficstats::ClientRequest reference;
        EXPECT_EQ(reference.ParseFromArray(request.data(), static_cast<int>(request.size())), row.valid)
            << "libprotobuf disagrees";
    }
}

}  // namespace
}  // namespace quillmarsh::util
