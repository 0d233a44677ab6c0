#include "quillmarsh/util/value_to_float.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmarsh::util {
namespace {

TEST(ValueToFloat, ReadsFractionsAndPercentages)
{
    const struct {
        std::optional<std::string> text;
        std::optional<double> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        // Fractions pass through unchanged.
        {"0.25", 0.25},
        {".25", 0.25},
        {"0.", 0.0},
        {"0.5e1", 5.0},
        {".", std::nullopt},
        {"0.25x", std::nullopt},
        // A valid number beyond the doubles rounds as a decimal parse rounds it: up to infinity, down to 0.
        {"0.1e400", std::numeric_limits<double>::infinity()},
        {"0.1E+310", std::numeric_limits<double>::infinity()},
        {"0.1e309", 1e308},
        {".1e99999999999999999999", std::numeric_limits<double>::infinity()},
        {"0.00001e314", std::numeric_limits<double>::infinity()},
        {"0.00001e312", 1e307},
        {"0.1e308", 1e307},
        {"0.1e-400", 0.0},
        {"0.1e-99999999999999999999", 0.0},
        {"0.000000001e-320", 0.0},
        {"0.1e-310", 1e-311},  // subnormal, still a number
        {"0.0e400", 0.0},
        {"0.1e", std::nullopt},
        {"0.1e400x", std::nullopt},
        // Whole percentages, with or without "%".
        {"25", 0.25},
        {"25%", 0.25},
        {"+25", 0.25},
        {"100%", 1.0},
        {"1", 0.01},
        {"0", 0.0},
        {"2%5%", 0.25},  // every "%" goes once the text ends in one
        {"18446744073709551615", 18446744073709551615.0 / 100.0},
        {"18446744073709551616", std::nullopt},
        {"25%x", std::nullopt},
        {"%", std::nullopt},
        {"12.5", std::nullopt},
        {"1.0", std::nullopt},
        {"0.5%", std::nullopt},
        {"-5", std::nullopt},
        {" 25", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<absent>"));
        EXPECT_EQ(value_to_float(c.text), c.expected);
    }
}

}  // namespace
}  // namespace quillmarsh::util
