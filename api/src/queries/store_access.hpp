#pragma once
// The store client of one query, made from the configured Redis URL.

#include "quillmarsh/redis/store_client.hpp"

namespace quillmarsh::api {

// Builds a fresh configuration record and makes the client from its "api.upstream_url". Throws the
// configuration's error, "Unable to build API Config" when the file has no api section, or the
// store's error for a refused URL.
redis::StoreClient store_client_from_config();

}  // namespace quillmarsh::api
