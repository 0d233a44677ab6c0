/*
 * Walks from the process's own cgroup up to the root of the hierarchy and keeps the smallest
 * memory limit it meets, since a parent's limit binds its children too. The held-bytes budget is
 * derived from that result.
 */
#include "server/memory_limit.hpp"

#include "server/limits.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

namespace quillmarsh::api::server {

namespace {

// The process's path in the cgroup v2 hierarchy ("0::/system.slice/x.service").
std::optional<std::string> own_cgroup()
{
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        if (line.starts_with("0::")) {
            return line.substr(3);
        }
    }
    return std::nullopt;
}

// A file that is missing, says "max" or is not wholly a number fitting std::size_t counts as no
// limit, so the walk goes on to the parent.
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
    return value;
}

}  // namespace

std::optional<std::size_t> cgroup_memory_limit(std::string_view root)
{
    std::optional<std::string> path = own_cgroup();
    if (!path) {
        return std::nullopt;
    }
    std::optional<std::size_t> smallest;
    for (;;) {
        if (const auto limit = read_limit(std::string(root) + *path + "/memory.max")) {
            smallest = std::min(smallest.value_or(*limit), *limit);
        }
        const auto slash = path->find_last_of('/');
        if (slash == std::string::npos || path->empty() || *path == "/") {
            return smallest;
        }
        // "/a/b" becomes "/a", then "/": keeping a leading slash gives the root its own look
        // before the loop ends.
        path->erase(slash == 0 ? 1 : slash);
    }
}

std::size_t held_bytes_budget(std::optional<std::size_t> memory_limit)
{
    if (!memory_limit) {
        return limits::held_bytes_per_process;
    }
    // A limit of 1 GiB gives 256 MiB, one of 300 MiB gives 150 MiB.
    return std::min(limits::held_bytes_per_process, *memory_limit / 2);
}

}  // namespace quillmarsh::api::server
