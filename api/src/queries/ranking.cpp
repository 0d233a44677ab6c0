#include "queries/ranking.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quillmarsh::api::queries {

namespace {

// The candidates come from a hash map whose order changes from call to call; without the two
// tie-breaks, clients with equal window counts would swap places between runs and pages.
bool ranks_before(const RankedClient& a, const RankedClient& b)
{
    if (a.window_count != b.window_count) {
        return a.window_count > b.window_count;
    }
    if (a.hits != b.hits) {
        return a.hits > b.hits;
    }
    return a.client < b.client;
}

std::uint64_t hits_of(const util::CountsByText& hits, const std::string& client)
{
    const auto found = hits.find(client);
    return found == hits.end() ? 0 : found->second;
}

}  // namespace

std::vector<RankedClient> rank_candidates(std::vector<std::string> candidates, const std::vector<std::uint64_t>& counts,
                                          const util::CountsByText& hits)
{
    // More counts than candidates would index past the end below. Fewer are accepted, and the
    // candidates without a count are left out.
    if (counts.size() > candidates.size()) {
        throw std::runtime_error("The window count script answered " + std::to_string(counts.size()) + " counts for "
                                 + std::to_string(candidates.size()) + " candidates");
    }
    std::vector<RankedClient> ranking;
    ranking.reserve(counts.size());
    for (std::size_t j = 0; j < counts.size(); ++j) {
        // The hits are looked up before the next line moves the name out of the list.
        const std::uint64_t client_hits = hits_of(hits, candidates[j]);
        ranking.push_back({std::move(candidates[j]), counts[j], client_hits});
    }
    std::stable_sort(ranking.begin(), ranking.end(), ranks_before);
    return ranking;
}

std::size_t admitted_count(const std::vector<RankedClient>& ranking, MultiClientMode mode, std::int32_t limit)
{
    // The sign is extended first, so -1 becomes the largest 64-bit value: Top then admits every
    // client, Over only a window count that high.
    const auto widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(limit));
    std::size_t position = 0;
    while (position < ranking.size()) {
        const bool admitted =
            mode == MultiClientMode::Top ? position < widened : ranking[position].window_count >= widened;
        // Stopping at the first refusal is enough because window counts never rise along the
        // ranking: for 9, 5, 2 and a limit of 5, Over gives 2.
        if (!admitted) {
            break;
        }
        ++position;
    }
    return position;
}

}  // namespace quillmarsh::api::queries
