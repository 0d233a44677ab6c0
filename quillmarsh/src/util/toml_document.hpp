#pragma once
// The one door to the TOML library: a file in, a plain value tree out.

#include "quillmarsh/util/config_value.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::util {

// Reads and parses the TOML file at `path` into a root table. Throws ConfigError describing the
// cause (file not found, unreadable, or where the TOML is malformed).
ConfigValue read_toml_file(const std::filesystem::path& path);

// Parses TOML text into a root table; `source` names it in the error (a path). Throws ConfigError
// saying where the TOML is malformed.
ConfigValue parse_toml_text(std::string_view text, const std::string& source);

}  // namespace quillmarsh::util
