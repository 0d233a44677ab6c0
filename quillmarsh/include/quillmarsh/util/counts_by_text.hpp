#pragma once
// A count for each text (URL, user agent, client address, class name): the shape of the store's
// member/score replies and of the response maps. Standard library only, shared with the wire codec.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace quillmarsh::util {

using CountsByText = std::unordered_map<std::string, std::uint64_t>;

}  // namespace quillmarsh::util
