#pragma once
// A packaged Redis configuration recipe turned into redis-server arguments ("--name value ..."),
// so that a test runs Redis as the recipe says, with the values only the test knows laid over.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qm_test {

// Every directive of `recipe`, each with its own values or, for a name in `overrides`, with those.
// Throws std::runtime_error when the file cannot be read or lacks a directive named in `overrides`.
std::vector<std::string> recipe_arguments(const std::filesystem::path& recipe,
                                          const std::map<std::string, std::vector<std::string>>& overrides);

}  // namespace qm_test
