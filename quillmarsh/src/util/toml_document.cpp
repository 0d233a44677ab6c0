// The only translation unit that includes toml++ (linked as the shared library Debian ships).

#include "toml_document.hpp"

#include "quillmarsh/util/config_error.hpp"

#include <toml++/toml.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace quillmarsh::util {
namespace {

// Declared ahead because tables and lists convert their children through it while it calls back
// into them, so the recursion follows the nesting of the TOML text.
ConfigValue to_config_value(const toml::node& node);

ConfigValue table_value(const toml::table& table)
{
    ConfigTable entries;
    for (const auto& [key, node] : table)
        entries.emplace(std::string(key.str()), to_config_value(node));
    return entries;
}

ConfigValue list_value(const toml::array& array)
{
    ConfigList elements;
    elements.reserve(array.size());
    for (const auto& node : array)
        elements.push_back(to_config_value(node));
    return elements;
}

// Dates and times have no kind of their own in the tree: they are kept as their TOML text.
template <class T>
ConfigValue as_text(const T& value)
{
    // The stream operators of toml++ write the value in TOML form, so the date 1979-05-27 becomes
    // exactly that text.
    std::ostringstream text;
    text << value;
    return text.str();
}

ConfigValue to_config_value(const toml::node& node)
{
    // A node has one type and each as_ call gives null for the others, so the order of these tests
    // does not affect the result.
    if (const auto* table = node.as_table())
        return table_value(*table);
    if (const auto* array = node.as_array())
        return list_value(*array);
    if (const auto* text = node.as_string())
        return text->get();
    if (const auto* integer = node.as_integer())
        return std::int64_t{integer->get()};
    if (const auto* number = node.as_floating_point())
        return number->get();
    if (const auto* flag = node.as_boolean())
        return flag->get();
    if (const auto* date = node.as_date())
        return as_text(date->get());
    if (const auto* time = node.as_time())
        return as_text(time->get());
    if (const auto* date_time = node.as_date_time())
        return as_text(date_time->get());
    return {};
}

std::string read_whole_file(const std::filesystem::path& path)
{
    // The error_code overloads return false instead of throwing, so a path whose status cannot be
    // determined is reported as not found and callers still see a ConfigError.
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored))
        throw ConfigError("configuration file \"" + path.string() + "\" not found");
    // Tested before opening because on POSIX systems opening a directory for reading can succeed,
    // which would hide the real cause.
    if (std::filesystem::is_directory(path, ignored))
        throw ConfigError("configuration file \"" + path.string() + "\" is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("configuration file \"" + path.string() + "\" could not be opened for reading");
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throw ConfigError("configuration file \"" + path.string() + "\" could not be read");
    return content;
}

}  // namespace

ConfigValue read_toml_file(const std::filesystem::path& path)
{
    // The temporary string lives until the end of this full expression, so the view that
    // parse_toml_text takes stays valid throughout the parse.
    return parse_toml_text(read_whole_file(path), path.string());
}

ConfigValue parse_toml_text(std::string_view text, const std::string& source)
{
    try {
        return table_value(toml::parse(text, source));
    } catch (const toml::parse_error& error) {
        // The library's exception ends here: its position and description are rewritten as a
        // ConfigError, so callers need not know toml++.
        const auto& where = error.source().begin;
        throw ConfigError("TOML error in \"" + source + "\" at line " + std::to_string(where.line) + ", column "
                          + std::to_string(where.column) + ": " + std::string(error.description()));
    }
}

}  // namespace quillmarsh::util
