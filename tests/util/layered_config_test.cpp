#include "quillmarsh/util/layered_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmarsh::util {
namespace {

// The typed reads, each over a table of values: nullopt expects the read to fail.
template <class T>
struct ReadCase {
    ConfigValue value;
    std::optional<T> expected;
};

// T has to be named by the caller, since a braced list of cases gives the compiler nothing to
// deduce it from. `read` is the accessor under test, called once for the value and once for a key
// that does not exist.
template <class T, class Read>
void check_reads(const std::vector<ReadCase<T>>& cases, Read read)
{
    for (const auto& c : cases) {
        const LayeredConfig config(ConfigTable{{"section", ConfigTable{{"key", c.value}}}});
        auto result = read(config, "section.key");
        // The cases have no names, so a failure is identified by the index of the variant
        // alternative the value holds, plus the error text if there is one. error() is touched
        // only when the read failed.
        SCOPED_TRACE(testing::Message() << "value index " << c.value.data.index() << ", "
                                        << (result.ok() ? "read" : result.error()));
        if (!c.expected) {
            EXPECT_FALSE(result.ok());
            if (!result.ok()) {
                EXPECT_NE(result.error().find("section.key"), std::string::npos);
            }
        } else {
            ASSERT_TRUE(result.ok());
            // The result is moved from here, so it must not be used after this point.
            EXPECT_EQ(std::move(result).required(), *c.expected);
        }
        // Repeated for every case so that each accessor reports a missing key in exactly these
        // words, whatever its type.
        const auto absent = read(config, "section.absent");
        ASSERT_FALSE(absent.ok());
        EXPECT_EQ(absent.error(), "configuration key \"section.absent\" not found");
    }
}

const ConfigValue nothing{};
const ConfigValue a_list{ConfigList{"x"}};
const ConfigValue a_table{ConfigTable{{"x", 1}}};
const double nan = std::numeric_limits<double>::quiet_NaN();

// Numbers become plain decimal text without an exponent, using the shortest digits that give the
// same double back. A whole number loses its fraction, so 25.0 reads as "25"; 1.5e300 becomes 15
// followed by 299 zeros. Lists, tables and the empty value have no text form and fail.
TEST(TypedReads, Text)
{
    check_reads<std::string>({{"as is", "as is"},
                              {true, "true"},
                              {false, "false"},
                              {-7, "-7"},
                              {25.0, "25"},
                              {0.25, "0.25"},
                              {-0.5, "-0.5"},
                              {0.1 + 0.2, "0.30000000000000004"},
                              {1e20, "100000000000000000000"},
                              {2.5e-7, "0.00000025"},
                              {1.5e300, "15" + std::string(299, '0')},
                              {nothing, std::nullopt},
                              {a_list, std::nullopt},
                              {a_table, std::nullopt}},
                             [](const LayeredConfig& c, std::string_view key) { return c.text(key); });
}

// Doubles are rounded and clamped, never refused: 2.5 gives 3, -2.5 and NaN give 0, and 1e30 gives
// the maximum. Integers and text are strict, so -3 fails in both forms, and so does
// 18446744073709551616, one above the maximum. Text may be a yes/no word in any of the tested
// capitalisations, or digits with an optional plus sign, but without spaces or trailing
// characters.
TEST(TypedReads, Unsigned)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    check_reads<std::uint64_t>({{7, 7},
                                {0, 0},
                                {-3, std::nullopt},
                                {true, 1},
                                {false, 0},
                                {2.5, 3},
                                {2.4, 2},
                                {-2.5, 0},
                                {nan, 0},
                                {1e30, max},
                                {"YES", 1},
                                {"On", 1},
                                {"off", 0},
                                {"No", 0},
                                {"+42", 42},
                                {"18446744073709551615", max},
                                {"-3", std::nullopt},
                                {"42x", std::nullopt},
                                {"", std::nullopt},
                                {"+", std::nullopt},
                                {"18446744073709551616", std::nullopt},
                                {" 4", std::nullopt},
                                {nothing, std::nullopt},
                                {a_list, std::nullopt},
                                {a_table, std::nullopt}},
                               [](const LayeredConfig& c, std::string_view key) { return c.unsigned64(key); });
}

// The limit is 4294967295, or 2^32 - 1; one more fails instead of wrapping to 0. Text is held to
// the same range as integers.
TEST(TypedReads, Unsigned32)
{
    check_reads<std::uint32_t>({{4294967295, 4294967295u},
                                {4294967296, std::nullopt},
                                {"30", 30u},
                                {"5000000000", std::nullopt},
                                {-1, std::nullopt}},
                               [](const LayeredConfig& c, std::string_view key) { return c.unsigned32(key); });

    // check_reads looks only for the key in an error, so the reason for the failure is checked
    // separately.
    const LayeredConfig config(ConfigTable{{"ttl", std::int64_t{5000000000}}});
    EXPECT_NE(config.unsigned32("ttl").error().find("does not fit in 32 bits"), std::string::npos);
}

// Any number but zero is true. 0.5 is not rounded or truncated first, and NaN is true because it
// compares unequal to zero. Text must be one of the known words or digits: "y" fails instead of
// counting as yes or no.
TEST(TypedReads, Boolean)
{
    check_reads<bool>({{true, true},
                       {false, false},
                       {0, false},
                       {3, true},
                       {0.0, false},
                       {0.5, true},
                       {nan, true},
                       {"On", true},
                       {"YES", true},
                       {"1", true},
                       {"false", false},
                       {"no", false},
                       {"0", false},
                       {"y", std::nullopt},
                       {"", std::nullopt},
                       {nothing, std::nullopt},
                       {a_list, std::nullopt}},
                      [](const LayeredConfig& c, std::string_view key) { return c.boolean(key); });
}

// Elements are turned into text as a single text read would do it, so 1.5 becomes "1.5". One
// nested list or table makes the whole read fail, with no partial list, and a lone text is not
// taken as a list of one.
TEST(TypedReads, TextList)
{
    using Texts = std::vector<std::string>;
    check_reads<Texts>({{ConfigList{1, true, "x", 1.5}, Texts{"1", "true", "x", "1.5"}},
                        {ConfigList{}, Texts{}},
                        {"x", std::nullopt},
                        {ConfigList{"x", ConfigList{"nested"}}, std::nullopt},
                        {ConfigList{a_table}, std::nullopt},
                        {a_table, std::nullopt}},
                       [](const LayeredConfig& c, std::string_view key) { return c.text_list(key); });
}

TEST(TypedReads, SocketAddress)
{
    // Serves both families, since make_address accepts IPv4 and IPv6 text.
    const auto v4 = [](const char* ip, std::uint16_t port) {
        return SocketAddress{boost::asio::ip::make_address(ip), port};
    };
    // An IPv6 address needs brackets, without which "::1:80" could not be split clearly into
    // address and port, and an IPv4 address must not have them. Host names are not looked up.
    // Ports run from 0 to 65535, so 65536 fails while 0 is accepted.
    check_reads<SocketAddress>({{"127.0.0.1:1997", v4("127.0.0.1", 1997)},
                                {"[::1]:8080", v4("::1", 8080)},
                                {"0.0.0.0:0", v4("0.0.0.0", 0)},
                                {"::1:80", std::nullopt},
                                {"localhost:80", std::nullopt},
                                {"10.0.0.1", std::nullopt},
                                {"10.0.0.1:", std::nullopt},
                                {"10.0.0.1:65536", std::nullopt},
                                {"10.0.0.1:-1", std::nullopt},
                                {"[::1]8080", std::nullopt},
                                {"[10.0.0.1]:80", std::nullopt},
                                {1997, std::nullopt},
                                {a_list, std::nullopt}},
                               [](const LayeredConfig& c, std::string_view key) { return c.socket_address(key); });
}

// A table read succeeds only on a table; plain text and a missing key are both failures.
TEST(TypedReads, Table)
{
    const LayeredConfig config(ConfigTable{{"section", ConfigTable{{"key", 1}}}, {"text", "x"}});
    EXPECT_EQ(config.table("section").required().size(), 1u);
    EXPECT_FALSE(config.table("text").ok());
    EXPECT_FALSE(config.table("absent").ok());
    EXPECT_FALSE(config.text("text.below").ok());  // a path cannot pass through a value that is no table
}

}  // namespace
}  // namespace quillmarsh::util
