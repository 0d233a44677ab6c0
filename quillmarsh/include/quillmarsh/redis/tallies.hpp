#pragma once
// The totals a single-client report is summed into. They hold and sum counts; reading them from
// the store is the report's business.

#include "quillmarsh/util/counts_by_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmarsh::redis {

struct StringCount {
    util::CountsByText counts;

    // Merges `other` in, consuming it: present texts grow, new texts are inserted. Sums stop at
    // 2^64-1.
    StringCount& operator+=(StringCount&& other);
};

enum class Classification { Malicious = 0, Dynamic = 1, Spam = 2, Static = 3, Path = 4 };

// The class's field name in the store and its key in the response.
std::string_view name(Classification c);

struct ClassMap {
    std::unordered_map<Classification, std::uint64_t> counts;

    // A count of 0 still inserts the class; sums stop at 2^64-1 rather than wrap.
    void add(Classification c, std::uint64_t count);
    util::CountsByText stringify_keys() const;
};

}  // namespace quillmarsh::redis
