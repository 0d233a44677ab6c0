#pragma once
// A configuration file in a temporary directory of its own that goes away with the object: for the
// server and the programs, and for the configuration reader's own tests.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace qm_test {

class ConfigFile {
public:
    // A usable file: the keys without defaults ("http_access_controller.upstream_url",
    // "quillmarsh.enabled_targets", "quillmarsh.input_file") and "api.upstream_url" = store_url.
    static ConfigFile for_store(std::string_view store_url);
    // A file holding exactly `toml`, called `name` (which does not choose how it is read).
    static ConfigFile with_text(std::string_view toml, std::string_view name = "quillmarsh.toml");

    const std::filesystem::path& path() const { return path_; }
    std::string path_string() const { return path_.string(); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    ConfigFile(TempDir dir, std::string_view name, std::string_view text);
    TempDir dir_;
    std::filesystem::path path_;
};

// The text for_store writes, for tests that add keys of their own to it.
std::string usable_config_text(std::string_view store_url);

// `text` as a TOML basic string, quotes included.
std::string toml_string(std::string_view text);

}  // namespace qm_test
