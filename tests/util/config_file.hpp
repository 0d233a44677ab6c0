#pragma once
// A configuration file written by a test into a directory of its own.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace qm_util_test {

class ConfigFile {
public:
    explicit ConfigFile(const std::string& content, const std::string& name = "quillmarsh.toml")
        : path_(dir_.path() / name)
    {
        write(content);
    }
    void write(const std::string& content) const { std::ofstream(path_, std::ios::binary) << content; }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    qm_test::TempDir dir_;
    std::filesystem::path path_;
};

}  // namespace qm_util_test
