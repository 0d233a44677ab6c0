/*
 * Writes a configuration text into a temporary directory and keeps file and directory together in
 * one object. Both factories end in the private constructor; for_store() passes it the text of
 * usable_config_text(), in which toml_string() quotes the store URL.
 */
#include "support/config_file.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace qm_test {

std::string toml_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

std::string usable_config_text(std::string_view store_url)
{
    return "[http_access_controller]\n"
           "upstream_url = \"http://127.0.0.1:9/\"\n"
           "\n"
           "[quillmarsh]\n"
           "enabled_targets = [\"nginx\"]\n"
           "input_file = \"/dev/null\"\n"
           "\n"
           "[api]\n"
           "upstream_url = "
           + toml_string(store_url) + "\n";
}

ConfigFile ConfigFile::for_store(std::string_view store_url)
{
    return ConfigFile(TempDir(), "quillmarsh.toml", usable_config_text(store_url));
}

ConfigFile ConfigFile::with_text(std::string_view toml, std::string_view name)
{
    return ConfigFile(TempDir(), name, toml);
}

// dir_ is declared before path_, so it already holds the directory when path_ is derived from it.
ConfigFile::ConfigFile(TempDir dir, std::string_view name, std::string_view text)
    : dir_(std::move(dir)), path_(dir_.path() / name)
{
    std::ofstream out(path_, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path_.string());
    }
}

}  // namespace qm_test
