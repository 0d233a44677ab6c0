#pragma once
// Readable tables of the four answers: lists sorted by count, highest first.

#include "trafficstats.pb.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::client {

struct TableOptions {
    // Entries shown of each URL, user-agent and block-member list; 0 shows every entry.
    std::size_t rows = 10;
};

using CountedText = std::pair<std::string, std::uint64_t>;

// Highest count first; equal counts by text, so the output does not depend on map order.
std::vector<CountedText> by_count(const google::protobuf::Map<std::string, std::uint64_t>& counts);

std::string format_client(const trafficstats::SingleClientResponse& report, const TableOptions& options);
std::string format_ranking(const trafficstats::MultiClientResponse& answer, const TableOptions& options);
std::string format_blocks(const trafficstats::BlockQueryResult& answer, const TableOptions& options);

}  // namespace quillmarsh::client
