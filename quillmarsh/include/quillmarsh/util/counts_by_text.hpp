#pragma once
// A count for each text (URL, user agent, client address, class name): the shape of the store's
// member/score replies and of the response maps. Standard library only, shared with the wire codec.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmarsh::util {

using CountsByText = std::unordered_map<std::string, std::uint64_t>;

// The same as a list, for counts read whole from one reply (its members are unique) and passed on
// unchanged: no hashing and no allocation per entry, which a reply of thousands of members feels.
using CountsList = std::vector<std::pair<std::string, std::uint64_t>>;

}  // namespace quillmarsh::util
