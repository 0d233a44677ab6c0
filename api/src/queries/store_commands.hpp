#pragma once
// The Redis commands of the queries, argument for argument: a contract with the store's data.
// Every command a query sends is built here; the tallies only add up the replies.

#include "quillmarsh/redis/local_moment.hpp"
#include "quillmarsh/redis/store_connection.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::api::queries {

// The span before a moment whose virtual hosts a report lists and whose hosts a ranking counts.
inline constexpr std::int64_t vhost_window_seconds = 300;

// Counts, for every key in KEYS, the members scored from ARGV[1] to ARGV[2]: one exchange for all.
inline constexpr std::string_view window_count_script =
    "local top_table = {}; for idx, key in ipairs(KEYS) do top_table[idx] = "
    "redis.call('ZCOUNT', key, ARGV[1], ARGV[2]); end; return top_table";

// A minute's five classification counts, in classification_field_order.
redis::Command classification_command(std::string classes_key);

// A per-minute tally (user agents or URLs) with its counts.
redis::Command minute_tally_command(std::string key);

// The virtual hosts of a client seen from window start to now, both included.
redis::Command vhosts_window_command(std::string vhosts_key, std::int64_t now);

// The five minute hit sets summed into `temp`; `minute_keys` oldest first.
redis::Command union_command(std::string temp, const std::vector<std::string>& minute_keys);
redis::Command expiry_command(std::string temp);
// The same without NX, for a store that refuses NX.
redis::Command fallback_expiry_command(std::string temp);
// The members of `temp` with a summed score of 100 or more.
redis::Command candidates_command(std::string temp);
redis::Command delete_command(std::string temp);

// The script counting each candidate's virtual hosts in the window ending at `moment`; the keys
// follow the candidates' order.
redis::Command window_count_command(const std::vector<std::string>& candidates, const redis::LocalMoment& moment);

// A whole hourly block list with its scores.
redis::Command block_list_command(std::string key);

}  // namespace quillmarsh::api::queries
