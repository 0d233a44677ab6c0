#pragma once
// Where the layered configuration comes from: the built-in defaults, the TOML file laid over them,
// and the process-wide copy CONFIG handed out by config().

#include "quillmarsh/util/config_value.hpp"
#include "quillmarsh/util/layered_config.hpp"

#include <filesystem>
#include <string_view>

namespace quillmarsh::util {

// The built-in defaults alone, as the lowest layer.
ConfigValue default_config_layer();

// The file used when the command line names none.
inline constexpr std::string_view default_config_path = "/etc/quillmarsh.toml";

// Builds the defaults with the TOML file at `path` laid over them. The file is required and read
// as TOML whatever its name. Throws ConfigError "Unable to parse config: <cause>".
LayeredConfig load_layered_config(const std::filesystem::path& path);

// An independent copy of CONFIG. The first call (after ARGS) makes the one attempt per process to
// build it from ARGS->cfgfile or the default path; a failure is final and every call rethrows it.
LayeredConfig config();

}  // namespace quillmarsh::util
