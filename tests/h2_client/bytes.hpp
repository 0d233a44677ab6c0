#pragma once
// The byte strings the client sends and receives.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qm_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace qm_test
