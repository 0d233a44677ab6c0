// The Prometheus text exposition written by hand: lines, escaping, values and histograms as the
// format (version 0.0.4) spells them.
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quillmarsh::api::metrics {
namespace {

TEST(Exposition, FamilyLinesThenSamplesWithAndWithoutLabels)
{
    Exposition out;
    out.family("demo_requests_total", Type::Counter, "Requests, by kind.");
    const std::array<Label, 2> labels = {Label{"kind", "read"}, Label{"zone", "a"}};
    // The largest 64-bit value, 2^64 - 1, has no exact double, so a counter passed through
    // floating point would print different digits.
    out.sample("demo_requests_total", labels, std::uint64_t{18446744073709551615u});
    out.family("demo_ratio", Type::Gauge, "A ratio.");
    // An empty label list and the overload without one must both leave out the braces. The two
    // samples also show a double and an integer under one family.
    out.sample("demo_ratio", {}, 0.25);
    out.sample("demo_ratio", std::uint64_t{3});
    EXPECT_EQ(out.text(), "# HELP demo_requests_total Requests, by kind.\n"
                          "# TYPE demo_requests_total counter\n"
                          "demo_requests_total{kind=\"read\",zone=\"a\"} 18446744073709551615\n"
                          "# HELP demo_ratio A ratio.\n"
                          "# TYPE demo_ratio gauge\n"
                          "demo_ratio 0.25\n"
                          "demo_ratio 3\n");
}

TEST(Exposition, LabelValuesAndHelpAreEscapedAsTheFormatAsks)
{
    struct Case {
        std::string text;
        std::string as_label;
        std::string as_help;
    };
    // Backslash and newline are escaped in both places, the double quote only in label values,
    // since help text is not quoted. The UTF-8 bytes of an accented letter pass through unchanged.
    const std::vector<Case> cases = {
        {"plain", "plain", "plain"},
        {"a\"b", "a\\\"b", "a\"b"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {"", "", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_label_value(c.text), c.as_label) << c.text;
        EXPECT_EQ(escape_help(c.text), c.as_help) << c.text;
    }
    // The same rules seen through whole lines: the newline inside the help text comes out as a
    // backslash and an n, so the HELP line still ends where it should.
    Exposition out;
    out.family("x", Type::Gauge, "say \"hi\"\\\n");
    const std::array<Label, 1> labels = {Label{"path", "/a\"b\n"}};
    out.sample("x", labels, std::uint64_t{1});
    EXPECT_EQ(out.text(), "# HELP x say \"hi\"\\\\\\n\n# TYPE x gauge\nx{path=\"/a\\\"b\\n\"} 1\n");
}

TEST(Exposition, ValuesReadBackAsTheSameDouble)
{
    struct Case {
        double value;
        std::string text;
    };
    // 0.1 + 0.2 is not the double nearest to 0.3 and needs 17 digits to read back the same, while
    // 2.5 must not gain extra ones. Very small and very large values use an exponent. Comparing
    // text also makes NaN testable, as it never equals itself.
    const std::vector<Case> cases = {
        {0, "0"},
        {10, "10"},
        {2.5, "2.5"},
        {0.0005, "0.0005"},
        {1e-9, "1e-09"},
        {1e21, "1e+21"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-3, "-3"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_value(c.value), c.text);
    }
}

TEST(Exposition, HistogramBucketsAreCumulativeUpToInfinityWithSumAndCount)
{
    Exposition out;
    out.family("demo_seconds", Type::Histogram, "Durations.");
    const std::array<double, 2> bounds = {0.005, 1};
    // One count more than there are bounds: the last holds what lies above 1. These are counts per
    // bucket, and the output adds them up: 2, then 2 + 0 = 2, then 2 + 0 + 1 = 3, which is also
    // the _count line.
    const std::array<std::uint64_t, 3> counts = {2, 0, 1};
    const std::array<Label, 1> labels = {Label{"method", "get"}};
    // The sum is handed in, as it cannot be worked out from bucket counts. The `le` label comes
    // after the caller's own labels and appears on the bucket lines only.
    out.histogram("demo_seconds", labels, bounds, counts, 1.5);
    EXPECT_EQ(out.text(), "# HELP demo_seconds Durations.\n"
                          "# TYPE demo_seconds histogram\n"
                          "demo_seconds_bucket{method=\"get\",le=\"0.005\"} 2\n"
                          "demo_seconds_bucket{method=\"get\",le=\"1\"} 2\n"
                          "demo_seconds_bucket{method=\"get\",le=\"+Inf\"} 3\n"
                          "demo_seconds_sum{method=\"get\"} 1.5\n"
                          "demo_seconds_count{method=\"get\"} 3\n");
}

}  // namespace
}  // namespace quillmarsh::api::metrics
