#include "seed_report.hpp"

#include "quillmarsh/redis/client_key.hpp"

#include <chrono>
#include <iomanip>

namespace quillmarsh::seed {
namespace {

std::string minute_stamp(const redis::LocalMoment& moment)
{
    // The stamp is the key's text before its first underscore, or the whole key if it has none.
    const auto hits_key = redis::minute_hits_key(moment);
    return hits_key.substr(0, hits_key.find('_'));
}

}  // namespace

void print_summary(std::ostream& out, const SeedSummary& summary)
{
    const auto& moment = summary.moment;
    out << "Seeded " << summary.clients << " client(s) for the minutes "
        << minute_stamp(moment.shifted_back(std::chrono::minutes(5))) << " to " << minute_stamp(moment)
        << " local time (" << summary.keys << " keys, " << summary.members << " members, " << summary.commands
        << " commands).\n";
    if (!summary.block_keys.empty()) {
        out << "Block lists: " << summary.block_keys.back() << " to " << summary.block_keys.front() << ".\n";
    }
    if (summary.heavy_hitters.empty()) {
        out << "No heavy hitters (>= 100 hits over the five minutes before the current one).\n";
        return;
    }
    out << "Heavy hitters (>= 100 hits over the five minutes before the current one), as top ranks them:\n";
    // The columns of the client's ranking table, in its order.
    out << "  " << std::left << std::setw(40) << "CLIENT" << std::right << std::setw(8) << "WINDOW" << std::setw(10)
        << "HITS" << '\n';
    for (const auto& client : summary.heavy_hitters) {
        out << "  " << std::left << std::setw(40) << client.address << std::right << std::setw(8)
            << client.window_vhosts << std::setw(10) << client.hits_five_minutes << '\n';
    }
}

}  // namespace quillmarsh::seed
