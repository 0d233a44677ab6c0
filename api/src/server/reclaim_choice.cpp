#include "server/reclaim_choice.hpp"

#include "server/limits.hpp"

#include <algorithm>

namespace quillmarsh::api::server {

std::vector<std::size_t> choose_reclaimed(std::span<const HolderView> holders, std::size_t charged, std::size_t budget,
                                          ReclaimClock::time_point now)
{
    std::vector<std::size_t> chosen;
    if (charged < budget) {
        return chosen;
    }
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const HolderView& holder = holders[i];
        if (!holder.reclaimed && holder.held >= limits::smallest_reclaimed_holding
            && holder.last_progress <= now - limits::stall_before_reclaim) {
            candidates.push_back(i);
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
        return holders[a].last_progress != holders[b].last_progress
                   ? holders[a].last_progress < holders[b].last_progress
                   : holders[a].held > holders[b].held;
    });
    const std::size_t low_water = budget / 4 * 3;
    std::size_t remaining = charged;
    for (const std::size_t i : candidates) {
        if (remaining <= low_water) {
            break;
        }
        chosen.push_back(i);
        remaining -= std::min(remaining, holders[i].held);
    }
    return chosen;
}

}  // namespace quillmarsh::api::server
