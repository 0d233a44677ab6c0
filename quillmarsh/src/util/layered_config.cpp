// LayeredConfig and its typed reads: how each kind of value converts to what a setting needs.

#include "quillmarsh/util/layered_config.hpp"
#include "quillmarsh/util/decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace quillmarsh::util {
namespace {

std::string lower_ascii(std::string_view text)
{
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return lowered;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> choices)
{
    return std::find(choices.begin(), choices.end(), word) != choices.end();
}

// Shortest text that reads back as the same number, written out without an exponent
// (1e+20 -> "100000000000000000000", 2.5e-07 -> "0.00000025").
std::string float_text(double value)
{
    if (!std::isfinite(value)) {
        std::array<char, 16> buffer{};
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        return std::string(buffer.data(), result.ptr);
    }
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const auto e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    int exponent = 0;
    const auto exponent_text = scientific.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    std::copy_if(mantissa.begin(), mantissa.end(), std::back_inserter(digits), [](char c) { return c != '.'; });
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0)
        return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    const auto whole = static_cast<std::size_t>(point);
    if (whole >= digits.size())
        return sign + digits + std::string(whole - digits.size(), '0');
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::uint64_t float_to_unsigned(double value)
{
    if (std::isnan(value) || value <= 0.0)
        return 0;
    const double rounded = std::round(value);  // halves away from zero
    constexpr double two_to_64 = 18446744073709551616.0;
    if (rounded >= two_to_64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

std::string in_quotes(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(1, '"').append(text).append(1, '"');
    return quoted;
}

std::string cannot_read(std::string_view key, const ConfigValue& value, std::string_view as)
{
    return "configuration key " + in_quotes(key) + ": " + std::string(kind_name(value)) + " cannot be read as "
           + std::string(as);
}

ReadResult<std::string> value_text(std::string_view key, const ConfigValue& value)
{
    if (const auto* text = value.get_if<std::string>())
        return *text;
    if (const auto* flag = value.get_if<bool>())
        return std::string(*flag ? "true" : "false");
    if (const auto* integer = value.get_if<std::int64_t>())
        return std::to_string(*integer);
    if (const auto* number = value.get_if<double>())
        return float_text(*number);
    return ReadResult<std::string>::failure(cannot_read(key, value, "text"));
}

ReadResult<std::uint64_t> value_unsigned(std::string_view key, const ConfigValue& value)
{
    using Result = ReadResult<std::uint64_t>;
    if (const auto* integer = value.get_if<std::int64_t>()) {
        if (*integer >= 0)
            return static_cast<std::uint64_t>(*integer);
        return Result::failure("configuration key " + in_quotes(key) + ": " + std::to_string(*integer)
                               + " is negative, an unsigned integer is expected");
    }
    if (const auto* flag = value.get_if<bool>())
        return std::uint64_t{*flag ? 1U : 0U};
    if (const auto* number = value.get_if<double>())
        return float_to_unsigned(*number);
    if (const auto* text = value.get_if<std::string>()) {
        const auto word = lower_ascii(*text);
        if (is_one_of(word, {"true", "on", "yes"}))
            return std::uint64_t{1};
        if (is_one_of(word, {"false", "off", "no"}))
            return std::uint64_t{0};
        if (auto number = parse_plus_digits(*text))
            return *number;
        return Result::failure("configuration key " + in_quotes(key) + ": the text " + in_quotes(*text)
                               + " is not an unsigned integer");
    }
    return Result::failure(cannot_read(key, value, "an unsigned integer"));
}

ReadResult<bool> value_boolean(std::string_view key, const ConfigValue& value)
{
    if (const auto* flag = value.get_if<bool>())
        return *flag;
    if (const auto* integer = value.get_if<std::int64_t>())
        return *integer != 0;
    if (const auto* number = value.get_if<double>())
        return *number != 0.0;  // NaN is true
    if (const auto* text = value.get_if<std::string>()) {
        const auto word = lower_ascii(*text);
        if (is_one_of(word, {"true", "yes", "on", "1"}))
            return true;
        if (is_one_of(word, {"false", "no", "off", "0"}))
            return false;
        return ReadResult<bool>::failure("configuration key " + in_quotes(key) + ": the text " + in_quotes(*text)
                                         + " is not a boolean");
    }
    return ReadResult<bool>::failure(cannot_read(key, value, "a boolean"));
}

}  // namespace

std::string missing_key_message(std::string_view key) { return "configuration key " + in_quotes(key) + " not found"; }

LayeredConfig::LayeredConfig() : LayeredConfig(ConfigValue(ConfigTable{})) {}

LayeredConfig::LayeredConfig(ConfigValue root) : root_(std::make_shared<const ConfigValue>(std::move(root))) {}

bool LayeredConfig::has_table(std::string_view key) const
{
    const auto* value = find_path(*root_, key);
    return value != nullptr && value->get_if<ConfigTable>() != nullptr;
}

ReadResult<ConfigTable> LayeredConfig::table(std::string_view key) const
{
    const auto* value = find_path(*root_, key);
    if (value == nullptr)
        return ReadResult<ConfigTable>::missing(key);
    if (const auto* table = value->get_if<ConfigTable>())
        return *table;
    return ReadResult<ConfigTable>::failure(cannot_read(key, *value, "a table"));
}

ReadResult<std::string> LayeredConfig::text(std::string_view key) const
{
    const auto* value = find_path(*root_, key);
    if (value == nullptr)
        return ReadResult<std::string>::missing(key);
    return value_text(key, *value);
}

ReadResult<std::uint64_t> LayeredConfig::unsigned64(std::string_view key) const
{
    const auto* value = find_path(*root_, key);
    if (value == nullptr)
        return ReadResult<std::uint64_t>::missing(key);
    return value_unsigned(key, *value);
}

ReadResult<std::uint32_t> LayeredConfig::unsigned32(std::string_view key) const
{
    auto wide = unsigned64(key);
    if (!wide.ok())
        return wide.failure_as<std::uint32_t>();
    const auto number = std::move(wide).required();
    if (number > std::numeric_limits<std::uint32_t>::max())
        return ReadResult<std::uint32_t>::failure("configuration key " + in_quotes(key) + ": " + std::to_string(number)
                                                  + " does not fit in 32 bits");
    return static_cast<std::uint32_t>(number);
}

ReadResult<bool> LayeredConfig::boolean(std::string_view key) const
{
    const auto* value = find_path(*root_, key);
    if (value == nullptr)
        return ReadResult<bool>::missing(key);
    return value_boolean(key, *value);
}

ReadResult<std::vector<std::string>> LayeredConfig::text_list(std::string_view key) const
{
    using Result = ReadResult<std::vector<std::string>>;
    const auto* value = find_path(*root_, key);
    if (value == nullptr)
        return Result::missing(key);
    const auto* list = value->get_if<ConfigList>();
    if (list == nullptr)
        return Result::failure(cannot_read(key, *value, "a list of texts"));
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto element = value_text(std::string(key) + "[" + std::to_string(i) + "]", (*list)[i]);
        if (!element.ok())
            return Result::failure(element.error());
        texts.push_back(std::move(element).required());
    }
    return texts;
}

ReadResult<SocketAddress> LayeredConfig::socket_address(std::string_view key) const
{
    auto address_text = text(key);
    if (!address_text.ok())
        return address_text.failure_as<SocketAddress>();
    try {
        return parse_socket_address(std::move(address_text).required());
    } catch (const ConfigError& error) {
        return ReadResult<SocketAddress>::failure("configuration key " + in_quotes(key) + ": " + error.what());
    }
}

}  // namespace quillmarsh::util
