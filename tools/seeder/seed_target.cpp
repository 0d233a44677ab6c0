/*
 * Parses the URL first and then lays the overrides over its endpoint alone, so the other settings
 * in the returned client stay as parsed.
 */
#include "seed_target.hpp"

namespace quillmarsh::seed {

redis::StoreClient resolve_target(const std::string& redis_url, const TargetOverrides& overrides)
{
    auto target = redis::init_client(redis_url);
    if (overrides.host || overrides.port) {
        auto* tcp = std::get_if<redis::TcpEndpoint>(&target.endpoint);
        if (tcp == nullptr) {
            tcp = &target.endpoint.emplace<redis::TcpEndpoint>(redis::TcpEndpoint{"127.0.0.1", 6379});
        }
        // A part without an override keeps its current value.
        tcp->host = overrides.host.value_or(tcp->host);
        tcp->port = overrides.port.value_or(tcp->port);
    }
    return target;
}

}  // namespace quillmarsh::seed
