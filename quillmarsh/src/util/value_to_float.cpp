// Percentage thresholds as the shared file writes them ("25", "25%", "0.25", ".25") to fractions.

#include "quillmarsh/util/value_to_float.hpp"
#include "quillmarsh/util/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quillmarsh::util {
namespace {

// Whether a valid fraction text ("0.ddd" or ".ddd", an exponent allowed) that from_chars found out
// of range lies above the doubles (true) or below them (false). Its first significant digit stands
// `zeros` + 1 places after the point, so the number is at least 1 exactly when the exponent exceeds
// `zeros`; out of range, that settles overflow against underflow.
bool overflows(std::string_view fraction)
{
    const auto point = fraction.find('.');
    const auto exponent_at = fraction.find_first_of("eE");
    const auto digits = fraction.substr(point + 1, exponent_at - point - 1);
    const auto zeros = std::min(digits.find_first_not_of('0'), digits.size());
    if (exponent_at == std::string_view::npos)
        return false;
    auto exponent = fraction.substr(exponent_at + 1);
    if (exponent.starts_with('-'))
        return false;
    if (exponent.starts_with('+'))
        exponent.remove_prefix(1);
    const auto value = parse_digits(exponent);
    return !value || *value > zeros;  // no value: beyond 64 bits, so far above any count of zeros
}

// The whole text as a double: a number too large for a double gives infinity, one too small 0, as
// a conventional decimal parse rounds them; text that is no number gives nothing.
std::optional<double> parse_whole_float(std::string_view text)
{
    double number = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (stop != end)
        return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        return overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (error != std::errc{})
        return std::nullopt;
    return number;
}

}  // namespace

std::optional<double> value_to_float(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return std::nullopt;
    // Already a fraction.
    if (text->starts_with('.') || text->starts_with("0."))
        return parse_whole_float(*text);
    std::string percent = *text;
    if (percent.ends_with('%'))
        percent.erase(std::remove(percent.begin(), percent.end(), '%'), percent.end());
    const auto whole = parse_plus_digits(percent);
    if (!whole)
        return std::nullopt;
    return static_cast<double>(*whole) / 100.0;
}

}  // namespace quillmarsh::util
