#pragma once
// A configuration value as the file format and the built-in defaults give it, independent of the TOML library.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmarsh::util {

struct ConfigValue;
using ConfigList = std::vector<ConfigValue>;
using ConfigTable = std::map<std::string, ConfigValue, std::less<>>;

struct ConfigValue {
    using Nothing = std::monostate;
    std::variant<Nothing, bool, std::int64_t, double, std::string, ConfigList, ConfigTable> data;

    ConfigValue() = default;
    ConfigValue(bool v) : data(v) {}
    ConfigValue(std::int64_t v) : data(v) {}
    ConfigValue(int v) : data(std::int64_t{v}) {}
    ConfigValue(double v) : data(v) {}
    ConfigValue(std::string v) : data(std::move(v)) {}
    ConfigValue(const char* v) : data(std::string(v)) {}
    ConfigValue(ConfigList v) : data(std::move(v)) {}
    ConfigValue(ConfigTable v) : data(std::move(v)) {}

    template <class T>
    const T* get_if() const
    {
        return std::get_if<T>(&data);
    }
    template <class T>
    T* get_if()
    {
        return std::get_if<T>(&data);
    }

    friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

// "a list", "a table", ...: how errors name the kind of a value.
std::string_view kind_name(const ConfigValue& value);

// Lays `upper` over `lower`: where both hold a table the two merge key by key, down to the
// leaves; any other value of `upper` replaces what `lower` holds at that key.
void merge_into(ConfigValue& lower, ConfigValue upper);

// The value at a dotted path ("http_access_controller.bind") below a root table, or nullptr.
const ConfigValue* find_path(const ConfigValue& root, std::string_view dotted_key);

// Sets the value at a dotted path, creating (or replacing non-table values by) tables on the way.
void set_path(ConfigValue& root, std::string_view dotted_key, ConfigValue value);

}  // namespace quillmarsh::util
