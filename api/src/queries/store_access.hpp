#pragma once
// The store client of one query, made from the configured Redis URL.

#include "quillmarsh/redis/store_client.hpp"

#include <memory>

namespace quillmarsh::api {

// Builds a fresh configuration record and makes the client from its "api.upstream_url", its
// connections taking their slots from `slots`. Throws the configuration's error, "Unable to build
// API Config" when the file has no api section, or the store's error for a refused URL.
redis::StoreClient configured_store_client(std::shared_ptr<redis::SlotSource> slots);

}  // namespace quillmarsh::api
