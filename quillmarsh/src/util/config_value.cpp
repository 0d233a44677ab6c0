// The value tree: layering and dotted-path access.

#include "quillmarsh/util/config_value.hpp"

namespace quillmarsh::util {
namespace {

// "a.b.c" -> "a" and "b.c"; a key without dots is its own head.
std::pair<std::string_view, std::string_view> split_head(std::string_view dotted_key)
{
    const auto dot = dotted_key.find('.');
    if (dot == std::string_view::npos)
        return {dotted_key, {}};
    return {dotted_key.substr(0, dot), dotted_key.substr(dot + 1)};
}

}  // namespace

std::string_view kind_name(const ConfigValue& value)
{
    // There is no catch-all overload, so a new kind of value that fits none of these stops the
    // build instead of getting a wrong name. Each name carries its article and can be dropped
    // straight into a sentence.
    struct Names {
        std::string_view operator()(ConfigValue::Nothing) const { return "nothing"; }
        std::string_view operator()(bool) const { return "a boolean"; }
        std::string_view operator()(std::int64_t) const { return "an integer"; }
        std::string_view operator()(double) const { return "a floating-point number"; }
        std::string_view operator()(const std::string&) const { return "a text"; }
        std::string_view operator()(const ConfigList&) const { return "a list"; }
        std::string_view operator()(const ConfigTable&) const { return "a table"; }
    };
    return std::visit(Names{}, value.data);
}

// Lays `upper` over `lower` in place: keys found in `upper` win, keys found only in `lower` stay.
// With {a: {x: 1, y: 2}} below and {a: {y: 3}} above, the result is {a: {x: 1, y: 3}}.
void merge_into(ConfigValue& lower, ConfigValue upper)
{
    auto* lower_table = lower.get_if<ConfigTable>();
    auto* upper_table = upper.get_if<ConfigTable>();
    // Only two tables are merged key by key. Any other pair is replaced whole, so a list from
    // above takes the place of the lower list and is not appended to it.
    if (lower_table == nullptr || upper_table == nullptr) {
        lower = std::move(upper);
        return;
    }
    for (auto& [key, value] : *upper_table) {
        auto found = lower_table->find(key);
        if (found == lower_table->end())
            lower_table->emplace(key, std::move(value));
        else
            merge_into(found->second, std::move(value));
    }
}

// The result points into `root` and is good only while that tree is left unchanged. For
// "logpipe.outpipe" the first pass steps into "logpipe" and the second, with no tail left, returns
// the value of "outpipe". A missing key, or a path that runs on through something that is no
// table, gives null.
const ConfigValue* find_path(const ConfigValue& root, std::string_view dotted_key)
{
    const ConfigValue* current = &root;
    std::string_view rest = dotted_key;
    while (true) {
        const auto* table = current->get_if<ConfigTable>();
        if (table == nullptr)
            return nullptr;
        const auto [head, tail] = split_head(rest);
        const auto found = table->find(head);
        if (found == table->end())
            return nullptr;
        current = &found->second;
        if (tail.empty())
            return current;
        rest = tail;
    }
}

void set_path(ConfigValue& root, std::string_view dotted_key, ConfigValue value)
{
    ConfigValue* current = &root;
    std::string_view rest = dotted_key;
    while (true) {
        // Missing levels are made on the way down. A value in the way that is not a table is lost
        // here, which also ensures that the lookup below cannot give null.
        if (current->get_if<ConfigTable>() == nullptr)
            *current = ConfigTable{};
        auto& table = *current->get_if<ConfigTable>();
        const auto [head, tail] = split_head(rest);
        auto& slot = table[std::string(head)];
        if (tail.empty()) {
            slot = std::move(value);
            return;
        }
        current = &slot;
        rest = tail;
    }
}

}  // namespace quillmarsh::util
