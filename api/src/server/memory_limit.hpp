#pragma once
// The memory the process may use, as its control group says, and the share of it that client
// connections may hold.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmarsh::api::server {

// The smallest "memory.max" on the way from the process's cgroup (v2) to the root, or nothing
// when none is set (or there is no cgroup v2 hierarchy at `root`).
std::optional<std::size_t> cgroup_memory_limit(std::string_view root = "/sys/fs/cgroup");

// The held-bytes budget of a process that may use `memory_limit`: limits::held_bytes_per_process,
// or half the limit when that is smaller.
std::size_t held_bytes_budget(std::optional<std::size_t> memory_limit);

}  // namespace quillmarsh::api::server
