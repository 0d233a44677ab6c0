// TOML text as the configuration file: parsed, laid over the built-in defaults, read through every
// typed read at every key it holds, and built into the main configuration record, with each input
// independent of the process-wide ARGS and CONFIG. Only ConfigError may come out; a number read
// as text must read back as the same number, a 32-bit read must agree with the 64-bit one, and the
// percentage conversion must agree with a reading of its own.

#include "fuzz_input.hpp"  // QM_FUZZ_CHECK

#include "quillmarsh/util/args.hpp"
#include "quillmarsh/util/config_source.hpp"
#include "quillmarsh/util/layered_config.hpp"
#include "quillmarsh/util/main_config.hpp"
#include "quillmarsh/util/value_to_float.hpp"
#include "toml_document.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quillmarsh::util;

// Every dotted key below the root, depth first; a bounded number so that huge tables stay fast.
void collect_keys(const ConfigValue& value, const std::string& prefix, std::vector<std::string>& keys)
{
    const auto* table = value.get_if<ConfigTable>();
    if (table == nullptr)
        return;
    for (const auto& [key, child] : *table) {
        if (keys.size() >= 256)
            return;
        const std::string dotted = prefix.empty() ? key : prefix + "." + key;
        keys.push_back(dotted);
        collect_keys(child, dotted, keys);
    }
}

// value_to_float read independently: a fraction as written, else a whole percentage.
std::optional<double> reference_fraction(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    if (text.starts_with('.') || text.starts_with("0.")) {
        // A conventional decimal parse: beyond the doubles gives infinity, below them 0.
        char* end = nullptr;
        const double number = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size())
            return std::nullopt;
        return number;
    }
    std::string digits;
    for (const char c : text) {
        if (c != '%' || text.back() != '%')
            digits.push_back(c);
    }
    if (digits.starts_with('+'))
        digits.erase(0, 1);
    if (digits.empty())
        return std::nullopt;
    qm_fuzz::WideUnsigned whole = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        whole = whole * 10 + static_cast<unsigned>(c - '0');
        if (whole > UINT64_MAX)
            return std::nullopt;
    }
    return static_cast<double>(static_cast<std::uint64_t>(whole)) / 100.0;
}

bool same_number(std::optional<double> a, std::optional<double> b)
{
    if (!a || !b)
        return a.has_value() == b.has_value();
    return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

void read_every_way(const LayeredConfig& config, const std::string& key)
{
    (void)config.table(key);
    (void)config.boolean(key);
    (void)config.text_list(key);
    (void)config.socket_address(key);
    auto wide = config.unsigned64(key);
    auto narrow = config.unsigned32(key);
    if (narrow.ok())
        QM_FUZZ_CHECK(wide.ok() && std::move(wide).required() == std::move(narrow).required());
    auto text = config.text(key);
    if (!text.ok())
        return;
    const std::string written = std::move(text).required();
    if (const auto* number = find_path(config.root(), key)->get_if<double>(); number && std::isfinite(*number)) {
        double read_back = 0;
        const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), read_back);
        QM_FUZZ_CHECK(error == std::errc{} && end == written.data() + written.size() && read_back == *number);
        QM_FUZZ_CHECK(written.find_first_of("eE") == std::string::npos);
    }
    QM_FUZZ_CHECK(same_number(value_to_float(written), reference_fraction(written)));
}

// The command line the record is built with, chosen by the input's length so the input stays TOML.
Args args_for(std::size_t size)
{
    Args args;
    args.debug = size % 2 == 1;
    if (size % 3 == 1)
        args.bind = "127.0.0.1:2000";
    if (size % 3 == 2)
        args.bind = "[::1";
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ConfigValue root = default_config_layer();
    try {
        merge_into(root, parse_toml_text(text, "fuzz.toml"));
    } catch (const ConfigError&) {
        return 0;
    }
    const LayeredConfig config(std::move(root));
    std::vector<std::string> keys;
    collect_keys(config.root(), "", keys);
    for (const auto& key : keys)
        read_every_way(config, key);
    std::ostringstream whitelist_lines;
    try {
        const MainConfig record = MainConfig::build(config, args_for(size), whitelist_lines);
        QM_FUZZ_CHECK(record.http_access_controller.has_value() == config.table("http_access_controller").ok());
    } catch (const ConfigError& error) {
        QM_FUZZ_CHECK(error.what()[0] != '\0');
    }
    return 0;
}
