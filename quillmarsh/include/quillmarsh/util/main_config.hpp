#pragma once
// The typed, validated view of the shared configuration file, rebuilt on every query.

#include "quillmarsh/util/config_error.hpp"
#include "quillmarsh/util/net_address.hpp"
#include "quillmarsh/util/whatwg_url.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::util {

struct Args;
class LayeredConfig;

struct LogpipeConfig {
    bool debug = false;
    std::string outpipe;
};

struct AccessControllerConfig {
    Url upstream_url;
    bool debug = false;
    SocketAddress bind;
    std::optional<std::uint64_t> class_min_vhost_count;
    std::optional<double> dynamic_req_pct_threshold;
    bool enable_classification_limits = false;
    std::optional<std::uint64_t> hit_threshold;
    std::optional<double> malicious_req_pct_threshold;
    std::uint32_t neg_cache_ttl = 0;
    std::uint32_t pos_cache_tti = 0;
    std::uint32_t pos_cache_ttl = 0;
    std::uint64_t sla_millis = 30000;
    std::optional<std::uint64_t> slow_req_millis;
    std::optional<double> spam_req_pct_threshold;
    std::optional<std::uint64_t> vhost_threshold;
};

struct QmConfig {
    std::optional<std::vector<IpNetwork>> whitelist_networks;
    bool debug = false;
    std::optional<std::vector<std::string>> dynamic_file_extensions;
    std::vector<std::string> enabled_targets;
    std::string input_file;
    std::string input_regex;
    std::optional<std::vector<std::string>> malicious_file_list;
    std::optional<std::vector<std::string>> whitelist_useragent_substrings;
    std::optional<std::vector<std::string>> spammer_substrings;
};

struct ApiConfig {
    Url upstream_url;
    bool debug = false;
};

struct MainConfig {
    std::optional<std::vector<IpNetwork>> global_whitelist;
    std::optional<LogpipeConfig> logpipe;
    std::optional<AccessControllerConfig> http_access_controller;
    std::optional<QmConfig> quillmarsh;
    std::optional<ApiConfig> api;
    bool debug = false;
    std::optional<std::vector<std::string>> whilelist_useragent_substrings;  // the shared file spells the key so

    // Builds a fresh record from a copy of CONFIG and from ARGS; throws ConfigError.
    static MainConfig make();
    // The same from a given configuration and command line; the global whitelist lines go to `out`.
    static MainConfig build(const LayeredConfig& config, const Args& args, std::ostream& out);
};

}  // namespace quillmarsh::util
