// `cmake --install` lays out what an operator needs, and the unit starts the installed program.

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Runs the build tree's install step into a temporary prefix, then compares what landed there with
// the source tree and reads the generated unit. Reading files as whole strings serves both the
// comparisons and the install log shown on failure; a path that cannot be opened reads as an empty
// string.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Install, PutsProgramsProtocolExampleAndUnitInPlace)
{
    const qm_test::TempDir prefix;
    // The quotes keep paths with spaces whole, and "2>&1" after the redirection sends errors to
    // the same log.
    const auto command = std::string("\"") + QM_CMAKE_COMMAND + "\" --install \"" + QM_BUILD_DIR + "\" --prefix \""
                         + prefix.path().string() + "\" > \"" + (prefix.path() / "install.log").string() + "\" 2>&1";
    // Fatal, because every later check reads what this step installs.
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(prefix.path() / "install.log");

    const auto& root = prefix.path();
    for (const auto* program : {"bin/quillmarsh-api-server", "bin/quillmarsh-api-client"}) {
        const auto status = std::filesystem::status(root / program);
        EXPECT_TRUE(std::filesystem::is_regular_file(status)) << program;
        EXPECT_NE(status.permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none) << program;
    }
    EXPECT_EQ(read_file(root / "share/quillmarsh/trafficstats.proto"),
              read_file(QM_SOURCE_DIR "/api/proto/trafficstats.proto"));
    EXPECT_EQ(read_file(root / "share/doc/quillmarsh/quillmarsh.toml.example"),
              read_file(QM_SOURCE_DIR "/packaging/quillmarsh.toml"));

    const auto unit = read_file(root / "lib/systemd/system/quillmarsh-api-server.service");
    // The newlines at both ends pin the whole line, and the path must carry this run's prefix.
    EXPECT_THAT(unit, ::testing::HasSubstr("\nExecStart=" + (root / "bin/quillmarsh-api-server").string()
                                           + " -c /etc/quillmarsh.toml\n"));
    // A placeholder of the @NAME@ kind that was never filled in would leave an "@" behind.
    EXPECT_THAT(unit, ::testing::Not(::testing::HasSubstr("@")));
}

}  // namespace
