#pragma once
// The metadata of a call: its request headers and trailers in arrival order, pseudo-headers left
// out. Shared by the front, which fills it, and the service, which receives it with the request.

#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::api {

using CallMetadata = std::vector<std::pair<std::string, std::string>>;

}  // namespace quillmarsh::api
