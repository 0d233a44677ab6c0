#include "queries/store_access.hpp"

#include "quillmarsh/util/main_config.hpp"

#include <stdexcept>

namespace quillmarsh::api {

redis::StoreClient configured_store_client(std::shared_ptr<redis::SlotSource> slots)
{
    util::MainConfig config = util::MainConfig::make();
    if (!config.api) {
        throw std::runtime_error("Unable to build API Config");
    }
    redis::StoreClient client = redis::init_client(config.api->upstream_url);
    client.slots = std::move(slots);
    return client;
}

}  // namespace quillmarsh::api
