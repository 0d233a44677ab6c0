// CONFIG is built once per process: seen from a child process that builds MainConfig twice and
// replaces the configuration file in between.

#include "support/child_process.hpp"
#include "support/config_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillmarsh::util {
namespace {

using qm_test::ConfigFile;
using qm_test::run_child;

std::string usable_file(const std::string& api_url, const std::string& extra = "")
{
    return extra
           + "http_access_controller.upstream_url = \"http://h/\"\nquillmarsh.enabled_targets = []\n"
             "quillmarsh.input_file = \"f\"\napi.upstream_url = \""
           + api_url + "\"\n";
}

std::map<std::string, std::string> replaced_by(const ConfigFile& replacement)
{
    return {{"QM_PROBE_MODE", "config"}, {"QM_PROBE_REPLACEMENT", replacement.path().string()}};
}

TEST(ProcessConfig, IsReadOnceAndRebuiltIntoARecordOnEveryCall)
{
    const auto first =
        ConfigFile::with_text(usable_file("redis://first:6379", "whitelist_networks = [\"10.0.0.0/8\"]\n"));
    const auto second = ConfigFile::with_text(usable_file("redis://second:6379"));
    const auto result = run_child({QM_UTIL_PROBE, "-c", first.path().string()}, replaced_by(second));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::string one_build = "Adding 10.0.0.0/8 to global whitelist\napi=redis://first:6379\n";
    EXPECT_EQ(result.out, one_build + one_build);
}

TEST(ProcessConfig, AFailureIsFinal)
{
    const auto later = ConfigFile::with_text(usable_file("redis://later:6379"));
    const auto missing = later.dir() / "missing.toml";
    const auto result = run_child({QM_UTIL_PROBE, "--cfgfile", missing.string()}, replaced_by(later));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    ASSERT_TRUE(std::filesystem::exists(missing));  // the probe did put a good file there
    const std::string failed =
        "error=Unable to parse config: configuration file \"" + missing.string() + "\" not found\n";
    EXPECT_EQ(result.out, failed + failed);
}

TEST(ProcessConfig, DefaultPathWithoutCfgfile)
{
    if (std::filesystem::exists("/etc/quillmarsh.toml"))
        GTEST_SKIP() << "this host has a /etc/quillmarsh.toml";
    const auto result = run_child({QM_UTIL_PROBE}, {{"QM_PROBE_MODE", "config"}});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("error=Unable to parse config: configuration file \"/etc/quillmarsh.toml\""))
        << result.out;
}

TEST(ProcessConfig, CommandLineVersionEndsTheProcessAtTheFirstBuild)
{
    const auto file = ConfigFile::with_text(usable_file("redis://h:6379"));
    const auto result =
        run_child({QM_UTIL_PROBE, "-c", file.path().string(), "--version"}, {{"QM_PROBE_MODE", "config"}});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "quillmarsh 0.9.0\n");
}

}  // namespace
}  // namespace quillmarsh::util
