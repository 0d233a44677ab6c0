#pragma once
// The messages of package trafficstats as plain values. Every member has an initializer so that
// designated initializers may name only the fields they set.

#include "quillmarsh/util/counts_by_text.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmarsh::api::wire {

using quillmarsh::util::CountsByText;
using quillmarsh::util::CountsList;

struct ClientRequest {
    std::string client_ip{};

    bool operator==(const ClientRequest&) const = default;
};

struct TopRequest {
    std::int32_t max_results = 0;

    bool operator==(const TopRequest&) const = default;
};

struct OverRequest {
    std::int32_t over = 0;

    bool operator==(const OverRequest&) const = default;
};

struct BlockRequest {
    std::vector<std::int32_t> type_filter{};
    std::uint32_t hours_back = 0;

    bool operator==(const BlockRequest&) const = default;
};

struct SingleClientResponse {
    std::string ip{};
    CountsByText classes{};
    CountsByText urls{};
    std::vector<std::string> vhosts{};
    CountsByText user_agents{};

    bool operator==(const SingleClientResponse&) const = default;
};

struct MultiClientResponse {
    std::vector<SingleClientResponse> clients{};

    bool operator==(const MultiClientResponse&) const = default;
};

struct BlockTpResult {
    std::int32_t block_type = 0;
    std::string key{};
    CountsList members{};  // the store's members are unique

    // Equal as maps: on the wire the order of the members carries no meaning.
    friend bool operator==(const BlockTpResult& a, const BlockTpResult& b)
    {
        return a.block_type == b.block_type && a.key == b.key
               && CountsByText(a.members.begin(), a.members.end()) == CountsByText(b.members.begin(), b.members.end());
    }
};

struct BlockQueryResult {
    std::vector<BlockTpResult> results{};

    bool operator==(const BlockQueryResult&) const = default;
};

}  // namespace quillmarsh::api::wire
