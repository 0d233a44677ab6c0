#pragma once
// The layered configuration (built-in defaults under the TOML file) and its typed reads; where it
// comes from is config_source.hpp.

#include "quillmarsh/util/config_error.hpp"
#include "quillmarsh/util/config_value.hpp"
#include "quillmarsh/util/net_address.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillmarsh::util {

// "configuration key "<key>" not found".
std::string missing_key_message(std::string_view key);

// The outcome of one typed read: the value, or the reader's description of why there is none.
// Whether a failure is fatal or falls back is the caller's choice, hence the three ways out.
// An absent key keeps only the key: optional settings are absent on every call, and their
// description is written only if somebody asks for it.
template <class T>
class ReadResult {
public:
    ReadResult(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    static ReadResult failure(std::string why) { return ReadResult(std::in_place_index<1>, std::move(why)); }
    static ReadResult missing(std::string_view key)
    {
        return ReadResult(std::in_place_index<2>, MissingKey{std::string(key)});
    }

    bool ok() const { return outcome_.index() == 0; }
    std::string error() const
    {
        if (const auto* absent = std::get_if<2>(&outcome_))
            return missing_key_message(absent->key);
        return std::get<1>(outcome_);
    }

    // The same failure as a read of another type.
    template <class U>
    ReadResult<U> failure_as() const
    {
        if (const auto* absent = std::get_if<2>(&outcome_))
            return ReadResult<U>::missing(absent->key);
        return ReadResult<U>::failure(std::get<1>(outcome_));
    }

    // The value; a failed read throws ConfigError with its description.
    T required() &&
    {
        if (!ok())
            throw ConfigError(error());
        return std::get<0>(std::move(outcome_));
    }
    T value_or(T fallback) && { return ok() ? std::get<0>(std::move(outcome_)) : std::move(fallback); }
    std::optional<T> optional() &&
    {
        if (!ok())
            return std::nullopt;
        return std::get<0>(std::move(outcome_));
    }

private:
    struct MissingKey {
        std::string key;
    };
    template <std::size_t I, class V>
    ReadResult(std::in_place_index_t<I> tag, V&& v) : outcome_(tag, std::forward<V>(v))
    {}
    std::variant<T, std::string, MissingKey> outcome_;
};

// Read-only once built: copies share the one parsed tree, so a copy per call costs no deep copy
// and is as independent as a deep one.
class LayeredConfig {
public:
    LayeredConfig();
    explicit LayeredConfig(ConfigValue root);

    const ConfigValue& root() const { return *root_; }

    // Whether the key holds a table, without copying it.
    bool has_table(std::string_view key) const;

    // Typed reads by dotted key; each fails for an absent key or a value it cannot convert.
    ReadResult<ConfigTable> table(std::string_view key) const;
    ReadResult<std::string> text(std::string_view key) const;
    ReadResult<std::uint64_t> unsigned64(std::string_view key) const;
    ReadResult<std::uint32_t> unsigned32(std::string_view key) const;
    ReadResult<bool> boolean(std::string_view key) const;
    ReadResult<std::vector<std::string>> text_list(std::string_view key) const;
    ReadResult<SocketAddress> socket_address(std::string_view key) const;

private:
    std::shared_ptr<const ConfigValue> root_;
};

}  // namespace quillmarsh::util
