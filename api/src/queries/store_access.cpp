#include "queries/store_access.hpp"

#include "quillmarsh/util/main_config.hpp"

#include <stdexcept>

namespace quillmarsh::api {

redis::StoreClient store_client_from_config()
{
    util::MainConfig config = util::MainConfig::make();
    if (!config.api) {
        throw std::runtime_error("Unable to build API Config");
    }
    return redis::init_client(config.api->upstream_url);
}

}  // namespace quillmarsh::api
