#pragma once
// The messages of package trafficstats as plain values.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmarsh::api::wire {

using CountMap = std::unordered_map<std::string, std::uint64_t>;

struct ClientRequest {
    std::string client_ip;
};

struct TopRequest {
    std::int32_t max_results = 0;
};

struct OverRequest {
    std::int32_t over = 0;
};

struct BlockRequest {
    std::vector<std::int32_t> type_filter;
    std::uint32_t hours_back = 0;
};

struct SingleClientResponse {
    std::string ip;
    CountMap classes;
    CountMap urls;
    std::vector<std::string> vhosts;
    CountMap user_agents;
};

struct MultiClientResponse {
    std::vector<SingleClientResponse> clients;
};

struct BlockTpResult {
    std::int32_t block_type = 0;
    std::string key;
    CountMap members;
};

struct BlockQueryResult {
    std::vector<BlockTpResult> results;
};

}  // namespace quillmarsh::api::wire
