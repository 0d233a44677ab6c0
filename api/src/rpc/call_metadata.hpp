#pragma once
// The metadata of a call: its request headers and trailers in arrival order, pseudo-headers left
// out. The gRPC layer fills it and hands it to the handler with the request.

#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::api::rpc {

using CallMetadata = std::vector<std::pair<std::string, std::string>>;

}  // namespace quillmarsh::api::rpc
