// Percentage thresholds as the shared file writes them ("25", "25%", "0.25", ".25") to fractions.

#include "quillmarsh/util/decimal.hpp"
#include "quillmarsh/util/main_config.hpp"

#include <algorithm>
#include <charconv>

namespace quillmarsh::util {
namespace {

std::optional<double> parse_whole_float(std::string_view text) {
    double number = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return number;
}

}  // namespace

std::optional<double> value_to_float(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    // Already a fraction.
    if (text->starts_with('.') || text->starts_with("0.")) return parse_whole_float(*text);
    std::string percent = *text;
    if (percent.ends_with('%')) percent.erase(std::remove(percent.begin(), percent.end(), '%'), percent.end());
    const auto whole = parse_plus_digits(percent);
    if (!whole) return std::nullopt;
    return static_cast<double>(*whole) / 100.0;
}

}  // namespace quillmarsh::util
