#pragma once
// The one door to the TOML library: a file in, a plain value tree out.

#include "quillmarsh/util/config_value.hpp"

#include <filesystem>

namespace quillmarsh::util {

// Reads and parses the TOML file at `path` into a root table. Throws ConfigError describing the
// cause (file not found, unreadable, or where the TOML is malformed).
ConfigValue read_toml_file(const std::filesystem::path& path);

}  // namespace quillmarsh::util
