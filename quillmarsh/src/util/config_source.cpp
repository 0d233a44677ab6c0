// CONFIG: the built-in defaults with the TOML file laid over them, built once per process.

#include "quillmarsh/util/config_source.hpp"

#include "quillmarsh/util/args.hpp"
#include "toml_document.hpp"

#include <mutex>

namespace quillmarsh::util {
namespace {

// The log line pattern of the product's log reader; "\x22" stays four characters, the regular
// expression reads it as a double quote.
constexpr std::string_view default_input_regex =
    R"re((?P<client_ip>[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}) \x22(?P<url>.+)\x22 (?P<method>[A-Z]+) (?P<vhost>[a-z0-9.-]+) (?P<code>[0-9]+) \x22(?P<useragent>.+)\x22)re";
static_assert(default_input_regex.size() == 163);

// Either the built configuration or why it could not be built; both are final.
using ConfigOutcome = std::variant<LayeredConfig, std::string>;

ConfigOutcome build_process_config()
{
    const auto& cfgfile = ARGS->cfgfile;
    try {
        return load_layered_config(cfgfile ? std::filesystem::path(*cfgfile)
                                           : std::filesystem::path(default_config_path));
    } catch (const ConfigError& error) {
        return std::string(error.what());
    }
}

}  // namespace

ConfigValue default_config_layer()
{
    ConfigValue root{ConfigTable{}};
    set_path(root, "quillmarsh.input_regex", std::string(default_input_regex));
    set_path(root, "http_access_controller.slow_req_ms", std::int64_t{15});
    set_path(root, "http_access_controller.minutes_back", std::int64_t{5});
    set_path(root, "http_access_controller.neg_cache_ttl", std::int64_t{60});
    set_path(root, "http_access_controller.pos_cache_ttl", std::int64_t{3600});
    set_path(root, "http_access_controller.pos_cache_tti", std::int64_t{900});
    set_path(root, "http_access_controller.vhost_threshold", std::int64_t{100});
    set_path(root, "logpipe.outpipe", "/var/run/logpipe.fifo");
    return root;
}

LayeredConfig load_layered_config(const std::filesystem::path& path)
{
    try {
        auto root = default_config_layer();
        merge_into(root, read_toml_file(path));
        return LayeredConfig(std::move(root));
    } catch (const ConfigError& error) {
        throw ConfigError(std::string("Unable to parse config: ") + error.what());
    }
}

LayeredConfig config()
{
    static std::once_flag once;
    // Never destroyed: worker threads may still read it while the process ends.
    static const ConfigOutcome* built = nullptr;
    std::call_once(once, [] { built = new ConfigOutcome(build_process_config()); });
    if (const auto* failure = std::get_if<std::string>(built))
        throw ConfigError(*failure);
    return std::get<LayeredConfig>(*built);
}

}  // namespace quillmarsh::util
