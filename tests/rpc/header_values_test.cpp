// The small text forms of the protocol: "grpc-timeout" and the percent-encoded "grpc-message".
#include "rpc/grpc_timeout.hpp"
#include "rpc/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillmarsh::api::rpc {
namespace {

using namespace std::chrono;

// Two tables of literal pairs drive two parameterised tests: header text against the duration
// parsed from it, and raw message bytes against their percent-encoded form. Each row becomes a
// test of its own, and gtest finds the PrintTo overloads by argument-dependent lookup, so a
// failing row is named by its text. The tests keep no shared state, so rows can be added or
// reordered freely.
struct TimeoutCase {
    std::string value;
    std::optional<nanoseconds> expected;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class GrpcTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// An empty optional never equals an engaged zero, so "0m" has to parse as a zero timeout and not
// count as absent.
TEST_P(GrpcTimeout, Parses) { EXPECT_EQ(parse_grpc_timeout(GetParam().value), GetParam().expected); }

// The unit is case-sensitive: "2M" is minutes, "250m" milliseconds, "10s" nothing. At most eight
// digits are taken. 99999999 hours is about 3.6e20 ns, beyond the 9.2e18 a 64-bit count holds, so
// it saturates at the maximum; the same number of seconds, about 1e17 ns, still fits.
INSTANTIATE_TEST_SUITE_P(Table, GrpcTimeout,
                         ::testing::Values(TimeoutCase{"1H", hours{1}}, TimeoutCase{"2M", minutes{2}},
                                           TimeoutCase{"3S", seconds{3}}, TimeoutCase{"250m", milliseconds{250}},
                                           TimeoutCase{"7u", microseconds{7}}, TimeoutCase{"9n", nanoseconds{9}},
                                           TimeoutCase{"0m", nanoseconds{0}}, TimeoutCase{"00000010S", seconds{10}},
                                           TimeoutCase{"99999999S", seconds{99999999}},
                                           TimeoutCase{"99999999H", nanoseconds::max()},
                                           // Not in the form: ignored.
                                           TimeoutCase{"", std::nullopt}, TimeoutCase{"S", std::nullopt},
                                           TimeoutCase{"10", std::nullopt}, TimeoutCase{"123456789S", std::nullopt},
                                           TimeoutCase{"10s", std::nullopt}, TimeoutCase{"10h", std::nullopt},
                                           TimeoutCase{"-1S", std::nullopt}, TimeoutCase{"+1S", std::nullopt},
                                           TimeoutCase{" 1S", std::nullopt}, TimeoutCase{"1 S", std::nullopt},
                                           TimeoutCase{"1.5S", std::nullopt}, TimeoutCase{"1SS", std::nullopt}));

struct EncodingCase {
    std::string plain;
    std::string encoded;
};

// The encoded form is printable ASCII even where the plain bytes are not.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.encoded; }

class GrpcMessageEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(GrpcMessageEncoding, PercentEncodesOutsidePrintableAscii)
{
    EXPECT_EQ(percent_encode_grpc_message(GetParam().plain), GetParam().encoded);
}

// Space and ~ are the ends of the range left alone; 0x1F and 0x7F lie just outside it. The percent
// sign is printable but escaped too. Escapes go byte by byte, so a two-byte UTF-8 character gives
// two. The explicit length 4 keeps the leading NUL, where a plain literal would end.
INSTANTIATE_TEST_SUITE_P(Table, GrpcMessageEncoding,
                         ::testing::Values(EncodingCase{"", ""},
                                           EncodingCase{"Content is compressed with `gzip` which isn't supported",
                                                        "Content is compressed with `gzip` which isn't supported"},
                                           EncodingCase{" ~!\"#&'()*+,-./:;<=>?@[\\]^_{|}",
                                                        " ~!\"#&'()*+,-./:;<=>?@[\\]^_{|}"},
                                           EncodingCase{"100%", "100%25"}, EncodingCase{"a\nb\tc\r", "a%0Ab%09c%0D"},
                                           EncodingCase{"\xC3\xA9", "%C3%A9"},
                                           EncodingCase{std::string("\0\x1F\x7F\xFF", 4), "%00%1F%7F%FF"}));

}  // namespace
}  // namespace quillmarsh::api::rpc
