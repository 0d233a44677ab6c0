#pragma once
// Whom to disconnect while the memory account is spent, as a pure function of what each
// connection holds and when it last took something: the stalest first and, among those stalled as
// long, the largest first; only those that hold something worth taking back and have taken
// nothing for a while, so a busy connection that reads its answers is never among them.

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

namespace quillmarsh::api::server {

using ReclaimClock = std::chrono::steady_clock;

// What one connection shows at the look.
struct HolderView {
    std::size_t held = 0;                    // request buffers and answers waiting, in bytes
    ReclaimClock::time_point last_progress;  // it last took something (or held nothing)
    bool reclaimed = false;                  // asked already, on its way out
};

// The indexes into `holders` to disconnect, in order, until the account (`charged`, what the
// connections and the calls hold together) would be at its low-water mark, three quarters of
// `budget` (the mark at which it counts as spent). Nothing while it has room.
std::vector<std::size_t> choose_reclaimed(std::span<const HolderView> holders, std::size_t charged, std::size_t budget,
                                          ReclaimClock::time_point now);

}  // namespace quillmarsh::api::server
