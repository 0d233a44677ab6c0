// MainConfig: the whole shared file validated into typed records. The order of the reads decides
// which failure is reported when several apply, and when the whitelist lines are printed.

#include "quillmarsh/util/main_config.hpp"

#include "quillmarsh/util/args.hpp"
#include "quillmarsh/util/config_source.hpp"
#include "quillmarsh/util/layered_config.hpp"
#include "quillmarsh/util/value_to_float.hpp"

#include <iostream>

namespace quillmarsh::util {
namespace {

constexpr std::string_view bad_whitelist_entry = "Was unable to convert whitelist_networks entry into an IpNet";

// The parser's own message is swapped for one fixed text, so the error does not quote the entry
// that failed.
IpNetwork to_whitelist_network(const std::string& entry)
{
    try {
        return parse_ip_network(entry);
    } catch (const ConfigError&) {
        throw ConfigError(std::string(bad_whitelist_entry));
    }
}

// Keeps the order and any duplicates of the list; the first bad entry ends the whole read with a
// ConfigError. Unlike read_global_whitelist, it prints nothing.
std::vector<IpNetwork> to_networks(const std::vector<std::string>& entries)
{
    std::vector<IpNetwork> networks;
    for (const auto& entry : entries)
        networks.push_back(to_whitelist_network(entry));
    return networks;
}

// Each line is written whole and flushed, so that concurrent builds interleave by lines and a
// pipe or journal sees every line at once.
std::vector<IpNetwork> read_global_whitelist(const LayeredConfig& cfg, std::ostream& out)
{
    std::vector<IpNetwork> networks;
    const auto entries = cfg.text_list("whitelist_networks").value_or({});
    for (const auto& entry : entries) {
        // The line goes out before the entry is converted, so when an entry is refused it is the
        // last one printed, and the good ones before it have been announced too.
        out << ("Adding " + entry + " to global whitelist\n") << std::flush;
        networks.push_back(to_whitelist_network(entry));
    }
    return networks;
}

// The command line's --debug overrides the file for every section but "api".
bool debug_setting(const LayeredConfig& cfg, const Args& args, std::string_view key)
{
    // With --debug given, the file's key is not read at all.
    return args.debug || cfg.boolean(key).value_or(false);
}

std::optional<LogpipeConfig> read_logpipe(const LayeredConfig& cfg, const Args& args)
{
    // The table is tested first, so that "logpipe.outpipe" is demanded only where the section
    // exists. The built-in layer sets that key, so a configuration loaded over it has the table
    // unless the file puts something else in its place.
    if (!cfg.has_table("logpipe"))
        return std::nullopt;
    LogpipeConfig logpipe;
    logpipe.debug = debug_setting(cfg, args, "http_access_controller.debug");  // logpipe has no debug key
    logpipe.outpipe = cfg.text("logpipe.outpipe").required();
    return logpipe;
}

SocketAddress read_bind(const LayeredConfig& cfg, const Args& args)
{
    if (args.bind) {
        try {
            return parse_socket_address(*args.bind);
        } catch (const ConfigError& error) {
            // The prefix tells the user that the bad address came from the command line and not
            // from the file.
            throw ConfigError(std::string("--bind: ") + error.what());
        }
    }
    return cfg.socket_address("http_access_controller.bind")
        .value_or(SocketAddress{boost::asio::ip::address_v4::loopback(), 1997});
}

// The setting is read as text and converted afterwards; an absent key goes into value_to_float as
// an empty optional.
std::optional<double> read_fraction(const LayeredConfig& cfg, std::string_view key)
{
    return value_to_float(cfg.text(key).optional());
}

// `upstream_url` has already been parsed by build(), which needs it even when this function then
// finds no table and returns nothing.
std::optional<AccessControllerConfig> read_access_controller(const LayeredConfig& cfg, const Args& args,
                                                             Url upstream_url)
{
    if (!cfg.has_table("http_access_controller"))
        return std::nullopt;
    AccessControllerConfig hac;
    hac.upstream_url = std::move(upstream_url);
    hac.debug = debug_setting(cfg, args, "http_access_controller.debug");
    hac.bind = read_bind(cfg, args);
    // Settings read with optional() stay empty when the key is absent, so the users of the record
    // can tell "not set" from zero.
    hac.class_min_vhost_count = cfg.unsigned64("http_access_controller.class_min_vhost_count").optional();
    hac.dynamic_req_pct_threshold = read_fraction(cfg, "http_access_controller.dynamic_req_pct_threshold");
    hac.enable_classification_limits =
        cfg.boolean("http_access_controller.enable_classification_limits").value_or(false);
    hac.hit_threshold = cfg.unsigned64("http_access_controller.hit_threshold").optional();
    hac.malicious_req_pct_threshold = read_fraction(cfg, "http_access_controller.malicious_req_pct_threshold");
    // The three cache times have no fallback here because the built-in layer supplies them: 60 for
    // neg_cache_ttl, 900 for pos_cache_tti and 3600 for pos_cache_ttl. A LayeredConfig made
    // without that layer has to bring them itself.
    hac.neg_cache_ttl = cfg.unsigned32("http_access_controller.neg_cache_ttl").required();
    hac.pos_cache_tti = cfg.unsigned32("http_access_controller.pos_cache_tti").required();
    hac.pos_cache_ttl = cfg.unsigned32("http_access_controller.pos_cache_ttl").required();
    // This fallback lives here and not in the built-in layer, so a lookup of the key in the
    // layered configuration does not show it.
    hac.sla_millis = cfg.unsigned64("http_access_controller.sla_millis").value_or(30000);
    hac.slow_req_millis = cfg.unsigned64("http_access_controller.slow_req_millis").optional();
    hac.spam_req_pct_threshold = read_fraction(cfg, "http_access_controller.spam_req_pct_threshold");
    hac.vhost_threshold = cfg.unsigned64("http_access_controller.vhost_threshold").optional();
    return hac;
}

std::optional<QmConfig> read_quillmarsh(const LayeredConfig& cfg, const Args& args)
{
    // Converted ahead of the other keys, so a bad network is reported before, say, a missing
    // "quillmarsh.enabled_targets". An absent list stays empty as an optional, while a list
    // without entries becomes a set but empty vector.
    std::optional<std::vector<IpNetwork>> whitelist;
    if (auto entries = cfg.text_list("quillmarsh.whitelist_networks").optional())
        whitelist = to_networks(*entries);
    if (!cfg.has_table("quillmarsh"))
        return std::nullopt;
    QmConfig qm;
    qm.whitelist_networks = std::move(whitelist);
    qm.debug = debug_setting(cfg, args, "quillmarsh.debug");
    qm.dynamic_file_extensions = cfg.text_list("quillmarsh.dynamic_file_extensions").optional();
    // The built-in layer has no value for "enabled_targets" or "input_file", yet its "input_regex"
    // makes the "quillmarsh" table exist. A file loaded over that layer therefore has to give
    // both, even if it never mentions the section.
    qm.enabled_targets = cfg.text_list("quillmarsh.enabled_targets").required();
    qm.input_file = cfg.text("quillmarsh.input_file").required();
    qm.input_regex = cfg.text("quillmarsh.input_regex").required();
    qm.malicious_file_list = cfg.text_list("quillmarsh.malicious_file_list").optional();
    qm.whitelist_useragent_substrings = cfg.text_list("quillmarsh.whitelist_useragent_substrings").optional();
    qm.spammer_substrings = cfg.text_list("quillmarsh.spammer_substrings").optional();
    return qm;
}

// The built-in layer has no "api" table, so this section exists only when the file has one, and
// then its upstream_url must be present and parse.
std::optional<ApiConfig> read_api(const LayeredConfig& cfg)
{
    if (!cfg.has_table("api"))
        return std::nullopt;
    ApiConfig api;
    std::string why;
    auto url = parse_url(cfg.text("api.upstream_url").required(), &why);
    if (!url)
        throw ConfigError("Could not parse api.upstream_url into a URL: " + why);
    api.upstream_url = std::move(*url);
    api.debug = cfg.boolean("api.debug").value_or(false);
    return api;
}

}  // namespace

// The upstream URL is checked before the whitelist is read, so a bad URL fails with nothing
// printed to `out`. Failures in the sections come after the whitelist lines, in the order logpipe,
// http_access_controller, quillmarsh, api.
MainConfig MainConfig::build(const LayeredConfig& cfg, const Args& args, std::ostream& out)
{
    auto access_controller_url = parse_url(cfg.text("http_access_controller.upstream_url").required());
    if (!access_controller_url)
        throw ConfigError("Count not parse http_access_controller.upstream_url into a URL");
    auto global_whitelist = read_global_whitelist(cfg, out);

    MainConfig record;
    record.logpipe = read_logpipe(cfg, args);
    record.http_access_controller = read_access_controller(cfg, args, std::move(*access_controller_url));
    record.quillmarsh = read_quillmarsh(cfg, args);
    record.api = read_api(cfg);
    record.debug = debug_setting(cfg, args, "debug");
    record.whilelist_useragent_substrings = cfg.text_list("whilelist_useragent_substrings").optional();
    // A missing list and an empty one both leave global_whitelist unset, unlike the whitelist in
    // the "quillmarsh" section, which keeps the two apart.
    if (!global_whitelist.empty())
        record.global_whitelist = std::move(global_whitelist);
    return record;
}

// The layered configuration is built once per process, but the record is built anew on each call,
// so every call prints the whitelist lines again. If the file could not be loaded, config() throws
// the same message each time.
MainConfig MainConfig::make()
{
    const auto layered = config();
    return build(layered, ARGS.get(), std::cout);
}

}  // namespace quillmarsh::util
