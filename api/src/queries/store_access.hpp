#pragma once
// The store client of one query, made from the configured Redis URL.

#include "quillmarsh/redis/store_client.hpp"
#include "quillmarsh/redis/store_tally.hpp"
#include "quillmarsh/util/memory_account.hpp"

#include <iostream>
#include <memory>

namespace quillmarsh::api::queries {

// Builds a fresh configuration record (its global whitelist lines to `whitelist_out`) and makes
// the client from its "api.upstream_url", its connections taking their slots from `slots` and
// counting their failures in `tally`. Throws the configuration's error, "Unable to build API
// Config" when the file has no api section, or the store's error for a refused URL.
redis::StoreClient configured_store_client(std::shared_ptr<redis::RedisSlotSource> slots,
                                           std::shared_ptr<redis::StoreTally> tally,
                                           std::ostream& whitelist_out = std::cout);

// A working memory of its own for store work outside any call (the readiness PING, the DEL a
// ranking leaves behind): their replies are a few bytes, and a broken store can make them hold
// no more than housekeeping_bytes.
inline constexpr std::size_t housekeeping_bytes = 1024 * 1024;
std::shared_ptr<util::CallMemory> housekeeping_memory();

}  // namespace quillmarsh::api::queries
