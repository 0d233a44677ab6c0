#include "queries/store_commands.hpp"

#include "quillmarsh/redis/classification_values.hpp"
#include "quillmarsh/redis/client_key.hpp"

#include <algorithm>
#include <execution>
#include <utility>

namespace quillmarsh::api::queries {
namespace {

// A command's words moved into place: a braced list would copy each of them.
template <typename... Words>
redis::Command command_of(Words&&... words)
{
    redis::Command command;
    command.reserve(sizeof...(words));
    (command.emplace_back(std::forward<Words>(words)), ...);
    return command;
}

// The keys' names come from the shared key scheme; formatting them is spread over the process's
// data-parallel pool, each name written at its candidate's position so the order is kept.
std::vector<std::string> vhosts_keys(const std::vector<std::string>& candidates)
{
    std::vector<std::string> keys(candidates.size());
    std::transform(std::execution::par, candidates.begin(), candidates.end(), keys.begin(),
                   [](const std::string& client) { return redis::vhosts_key(client); });
    return keys;
}

}  // namespace

redis::Command classification_command(std::string classes_key)
{
    redis::Command command;
    // Room for the command name, the key and one argument per class. HMGET replies by position
    // without field names, so the order of the loop below is what ties a count to its class.
    command.reserve(1 + 1 + redis::classification_field_order.size());
    command.emplace_back("HMGET");
    command.push_back(std::move(classes_key));
    for (const redis::Classification c : redis::classification_field_order) {
        command.emplace_back(redis::name(c));
    }
    return command;
}

redis::Command minute_tally_command(std::string key)
{
    return command_of("ZRANGE", std::move(key), "0", "-1", "WITHSCORES");
}

redis::Command vhosts_window_command(std::string vhosts_key, std::int64_t now)
{
    return command_of("ZRANGE", std::move(vhosts_key), std::to_string(now - vhost_window_seconds), std::to_string(now),
                      "BYSCORE");
}

redis::Command union_command(std::string temp, const std::vector<std::string>& minute_keys)
{
    redis::Command command = command_of("ZUNIONSTORE", std::move(temp), std::to_string(minute_keys.size()));
    command.insert(command.end(), minute_keys.begin(), minute_keys.end());
    return command;
}

redis::Command expiry_command(std::string temp) { return command_of("EXPIRE", std::move(temp), "600", "NX"); }

redis::Command fallback_expiry_command(std::string temp) { return command_of("EXPIRE", std::move(temp), "600"); }

redis::Command candidates_command(std::string temp)
{
    return command_of("ZRANGE", std::move(temp), "+inf", "100", "BYSCORE", "REV", "WITHSCORES");
}

redis::Command delete_command(std::string temp) { return command_of("DEL", std::move(temp)); }

redis::Command window_count_command(const std::vector<std::string>& candidates, const redis::LocalMoment& moment)
{
    const std::int64_t now = moment.unix_seconds();
    redis::Command command = command_of("EVAL", std::string(window_count_script), std::to_string(candidates.size()));
    std::vector<std::string> keys = vhosts_keys(candidates);
    command.insert(command.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    command.push_back(std::to_string(now - vhost_window_seconds));
    command.push_back(std::to_string(now));
    return command;
}

redis::Command block_list_command(std::string key)
{
    return command_of("ZRANGE", std::move(key), "0", "+inf", "WITHSCORES", "BYSCORE");
}

}  // namespace quillmarsh::api::queries
