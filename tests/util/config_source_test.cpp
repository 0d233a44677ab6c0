#include "quillmarsh/util/config_source.hpp"
#include "support/config_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::util {
namespace {

using qm_test::ConfigFile;

std::string load_error(const std::filesystem::path& path)
{
    try {
        load_layered_config(path);
    } catch (const ConfigError& error) {
        return error.what();
    }
    return "<loaded>";
}

TEST(ConfigDefaults, StayUnderAFileThatOnlyHasAnApiSection)
{
    const auto file = ConfigFile::with_text("[api]\nupstream_url = \"redis://127.0.0.1/\"\n");
    const auto config = load_layered_config(file.path());

    for (const auto* table : {"quillmarsh", "http_access_controller", "logpipe", "api"})
        EXPECT_TRUE(config.table(table).ok()) << table;
    EXPECT_EQ(config.text("logpipe.outpipe").required(), "/var/run/logpipe.fifo");
    EXPECT_EQ(config.text("quillmarsh.input_regex").required(),
              "(?P<client_ip>[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}) \\x22(?P<url>.+)\\x22 (?P<method>[A-Z]+) "
              "(?P<vhost>[a-z0-9.-]+) (?P<code>[0-9]+) \\x22(?P<useragent>.+)\\x22");
    const std::pair<const char*, std::int64_t> integers[] = {
        {"http_access_controller.slow_req_ms", 15},    {"http_access_controller.minutes_back", 5},
        {"http_access_controller.neg_cache_ttl", 60},  {"http_access_controller.pos_cache_ttl", 3600},
        {"http_access_controller.pos_cache_tti", 900}, {"http_access_controller.vhost_threshold", 100}};
    for (const auto& [key, value] : integers) {
        const auto* found = find_path(config.root(), key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(*found, ConfigValue(value)) << key;  // stored as signed 64-bit integers
    }
}

TEST(ConfigDefaults, OnlyTheDefaultTablesExistUnderAnEmptyFile)
{
    const auto file = ConfigFile::with_text("");
    const auto config = load_layered_config(file.path());
    EXPECT_TRUE(config.table("logpipe").ok());
    EXPECT_FALSE(config.table("api").ok());
    EXPECT_TRUE(config.has_table("logpipe"));
    EXPECT_FALSE(config.has_table("api"));
}

TEST(ConfigFileLayer, MergesTablesKeyByKeyAndReplacesEverythingElse)
{
    const auto file = ConfigFile::with_text(R"(
        whitelist_networks = ["10.0.0.0/8"]
        [http_access_controller]
        neg_cache_ttl = 30
        upstream_url = "http://127.0.0.1/"
        [logpipe]
        outpipe = ["a", "b"]
    )");
    const auto config = load_layered_config(file.path());
    EXPECT_EQ(config.unsigned64("http_access_controller.neg_cache_ttl").required(), 30u);
    EXPECT_EQ(config.unsigned64("http_access_controller.pos_cache_ttl").required(), 3600u);
    EXPECT_EQ(config.text("http_access_controller.upstream_url").required(), "http://127.0.0.1/");
    EXPECT_EQ(config.text_list("logpipe.outpipe").required(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(config.text("logpipe.outpipe").ok());
    EXPECT_EQ(config.text_list("whitelist_networks").required(), std::vector<std::string>{"10.0.0.0/8"});
}

TEST(ConfigFileLayer, AValueThatIsNoTableReplacesADefaultTable)
{
    const auto file = ConfigFile::with_text("logpipe = 5\n");
    const auto config = load_layered_config(file.path());
    EXPECT_FALSE(config.table("logpipe").ok());
    EXPECT_FALSE(config.has_table("logpipe"));
    EXPECT_FALSE(config.text("logpipe.outpipe").ok());
    EXPECT_EQ(config.unsigned64("logpipe").required(), 5u);
}

TEST(ConfigFileLayer, IsReadAsTomlWhateverItsName)
{
    const auto toml_named_json = ConfigFile::with_text("[api]\ndebug = true\n", "settings.json");
    EXPECT_TRUE(load_layered_config(toml_named_json.path()).boolean("api.debug").required());

    const auto real_json = ConfigFile::with_text(R"({"api": {"debug": true}})", "settings.json");
    EXPECT_TRUE(load_error(real_json.path()).starts_with("Unable to parse config: ")) << load_error(real_json.path());
}

TEST(ConfigFileLayer, DatesAndTimesReadAsTheirText)
{
    const auto file = ConfigFile::with_text("when = 1979-05-27T07:32:00Z\nday = 1979-05-27\n");
    const auto config = load_layered_config(file.path());
    EXPECT_EQ(config.text("day").required(), "1979-05-27");
    EXPECT_TRUE(config.text("when").required().starts_with("1979-05-27T07:32")) << config.text("when").required();
}

TEST(ConfigFileLayer, FailuresNameTheCause)
{
    const auto broken = ConfigFile::with_text("[api\nupstream_url = 1\n");
    const auto missing = broken.dir() / "missing.toml";
    const struct {
        std::filesystem::path path;
        std::string mentions;
    } cases[] = {{missing, missing.string()}, {broken.dir(), "directory"}, {broken.path(), "line 1"}};
    for (const auto& c : cases) {
        const auto message = load_error(c.path);
        EXPECT_TRUE(message.starts_with("Unable to parse config: ")) << message;
        EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
    }
    EXPECT_NE(load_error(missing).find("not found"), std::string::npos);
}

}  // namespace
}  // namespace quillmarsh::util
