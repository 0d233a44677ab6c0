#pragma once
// The typed, validated view of the shared configuration file, rebuilt on every query.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quillmarsh::util {

// A configuration that cannot be loaded or validated; the message is what the caller reports.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using IpNetwork = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

struct SocketAddress {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct LogpipeConfig {
    bool debug = false;
    std::string outpipe;
};

struct AccessControllerConfig {
    boost::urls::url upstream_url;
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
    boost::urls::url upstream_url;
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
};

// Percentage threshold text to a fraction: "25", "25%", "0.25" and ".25" all give 0.25.
std::optional<double> value_to_float(const std::optional<std::string>& text);

}  // namespace quillmarsh::util
