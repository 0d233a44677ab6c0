#pragma once
// The two kinds of hourly block list, named after the HTTP status their clients were answered
// with, and their codes in `type_filter` and `block_type`: the "_418" lists are 1, the "_429" lists 0.

#include <array>
#include <cstdint>
#include <optional>

namespace quillmarsh::api::wire {

struct BlockKind {
    int http_status;
    std::int32_t block_type;
};

inline constexpr BlockKind block_418{418, 1};
inline constexpr BlockKind block_429{429, 0};
inline constexpr std::array<BlockKind, 2> block_kinds{block_418, block_429};

// The status a `block_type` stands for; nullopt for a code that is neither kind.
constexpr std::optional<int> blocked_status(std::int32_t block_type)
{
    for (const BlockKind& kind : block_kinds) {
        if (kind.block_type == block_type)
            return kind.http_status;
    }
    return std::nullopt;
}

// The `block_type` of the lists named after `http_status`; nullopt unless it is 418 or 429.
constexpr std::optional<std::int32_t> block_type_of(int http_status)
{
    for (const BlockKind& kind : block_kinds) {
        if (kind.http_status == http_status)
            return kind.block_type;
    }
    return std::nullopt;
}

}  // namespace quillmarsh::api::wire
