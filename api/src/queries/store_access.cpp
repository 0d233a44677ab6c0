#include "queries/store_access.hpp"

#include "quillmarsh/util/args.hpp"
#include "quillmarsh/util/config_source.hpp"
#include "quillmarsh/util/main_config.hpp"

#include <stdexcept>

namespace quillmarsh::api::queries {

redis::StoreClient configured_store_client(std::shared_ptr<redis::RedisSlotSource> slots,
                                           std::shared_ptr<redis::StoreTally> tally, std::ostream& whitelist_out)
{
    // As MainConfig::make() builds it, with the whitelist lines where the caller wants them.
    util::MainConfig config = util::MainConfig::build(util::config(), util::ARGS.get(), whitelist_out);
    if (!config.api) {
        throw std::runtime_error("Unable to build API Config");
    }
    redis::StoreClient client = redis::init_client(config.api->upstream_url);
    // Null slots pass through here unchecked: the readiness check gives none and sets them itself
    // once its reservation on the budget is granted.
    client.slots = std::move(slots);
    client.tally = std::move(tally);
    return client;
}

std::shared_ptr<util::CallMemory> housekeeping_memory()
{
    return std::make_shared<util::MemoryAccount>(housekeeping_bytes, housekeeping_bytes)->open_call();
}

}  // namespace quillmarsh::api::queries
