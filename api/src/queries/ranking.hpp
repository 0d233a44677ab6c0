#pragma once
// Ranking the candidates of top and over by their window counts and cutting the ranking.

#include "queries/client_stats.hpp"

#include "quillmarsh/util/counts_by_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmarsh::api::queries {

struct RankedClient {
    std::string client;
    std::uint64_t window_count = 0;
    std::uint64_t hits = 0;  // over the five minutes, from the candidate step
};

// Pairs the j-th count with the j-th candidate and sorts the pairs, highest window count first.
// Equal counts are ordered the same way on every call, whatever order the candidates came in: more
// hits first (`hits` holds each candidate's), then by client text in byte order. Only as many
// candidates are ranked as there are counts; more counts than candidates is a failure
// (std::runtime_error).
std::vector<RankedClient> rank_candidates(std::vector<std::string> candidates, const std::vector<std::uint64_t>& counts,
                                          const util::CountsByText& hits);

// How many clients from the head of `ranking` are listed. The limit is widened to 64 bits by sign
// extension: Top lists positions below it (a negative limit lists all), Over lists counts at or
// above it (a negative limit lists none), stopping at the first client that is not admitted.
std::size_t admitted_count(const std::vector<RankedClient>& ranking, MultiClientMode mode, std::int32_t limit);

}  // namespace quillmarsh::api::queries
