#include "server/memory_limit.hpp"

#include "server/limits.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::api::server {

namespace {

// One hierarchy the process is in: where its limit files are and which file holds the limit.
struct Membership {
    std::string directory;  // the hierarchy's mount
    std::string path;       // the process's cgroup within it
    std::string file;       // the limit's file name
};

// The process's place in the cgroup v2 hierarchy ("0::/system.slice/x.service") and in cgroup
// v1's memory controller ("9:memory:/user.slice", or a line naming several controllers).
std::vector<Membership> memberships(std::string_view root, std::string_view proc_cgroup)
{
    std::vector<Membership> found;
    std::ifstream file{std::string(proc_cgroup)};
    std::string line;
    while (std::getline(file, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (line.starts_with("0::")) {
            found.push_back({std::string(root), std::move(path), "memory.max"});
            continue;
        }
        for (std::size_t start = 0; start <= controllers.size();) {
            const auto comma = std::min(controllers.find(',', start), controllers.size());
            if (controllers.substr(start, comma - start) == "memory") {
                found.push_back({std::string(root) + "/memory", path, "memory.limit_in_bytes"});
                break;
            }
            start = comma + 1;
        }
    }
    return found;
}

std::optional<std::size_t> read_limit(const std::string& path)
{
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text == "max") {
        return std::nullopt;
    }
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // cgroup v1 writes "no limit" as the largest page-aligned signed value.
    if (value >= std::size_t{1} << 62) {
        return std::nullopt;
    }
    return value;
}

// The smallest limit from `membership`'s cgroup up to the root.
std::optional<std::size_t> smallest_limit(Membership membership)
{
    std::string& path = membership.path;
    std::optional<std::size_t> smallest;
    for (;;) {
        const std::string directory = membership.directory + (path == "/" ? "" : path);
        if (const auto limit = read_limit(directory + "/" + membership.file)) {
            smallest = std::min(smallest.value_or(*limit), *limit);
        }
        const auto slash = path.find_last_of('/');
        if (slash == std::string::npos || path.empty() || path == "/") {
            return smallest;
        }
        path.erase(slash == 0 ? 1 : slash);
    }
}

}  // namespace

std::optional<std::size_t> cgroup_memory_limit(std::string_view root, std::string_view proc_cgroup)
{
    std::optional<std::size_t> smallest;
    for (auto& membership : memberships(root, proc_cgroup)) {
        if (const auto limit = smallest_limit(std::move(membership))) {
            smallest = std::min(smallest.value_or(*limit), *limit);
        }
    }
    return smallest;
}

std::size_t memory_budget(std::optional<std::size_t> memory_limit)
{
    if (!memory_limit) {
        return limits::memory_budget_per_process;
    }
    return std::min(limits::memory_budget_per_process, *memory_limit / 2);
}

std::size_t parse_memory_budget(std::string_view text)
{
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 3> suffixes = {
        {{"KiB", std::size_t{1} << 10}, {"MiB", std::size_t{1} << 20}, {"GiB", std::size_t{1} << 30}}};
    const std::string expected = "expected bytes as decimal digits, optionally followed by KiB, MiB or GiB";
    std::size_t unit = 1;
    std::string_view digits = text;
    for (const auto& [suffix, bytes] : suffixes) {
        if (digits.ends_with(suffix)) {
            digits.remove_suffix(suffix.size());
            unit = bytes;
            break;
        }
    }
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (digits.empty() || digits.front() == '+' || error == std::errc::invalid_argument
        || end != digits.data() + digits.size()) {
        throw std::invalid_argument(expected);
    }
    if (error == std::errc::result_out_of_range || count > std::numeric_limits<std::size_t>::max() / unit) {
        throw std::invalid_argument("too large");
    }
    const std::size_t budget = count * unit;
    if (budget < limits::smallest_memory_budget) {
        throw std::invalid_argument("below the smallest budget of "
                                    + std::to_string(limits::smallest_memory_budget >> 20) + " MiB");
    }
    return budget;
}

}  // namespace quillmarsh::api::server
