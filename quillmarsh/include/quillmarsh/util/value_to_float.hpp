#pragma once
// Percentage thresholds as the shared file writes them, to fractions.

#include <optional>
#include <string>

namespace quillmarsh::util {

// Percentage threshold text to a fraction: "25", "25%", "0.25" and ".25" all give 0.25.
std::optional<double> value_to_float(const std::optional<std::string>& text);

}  // namespace quillmarsh::util
