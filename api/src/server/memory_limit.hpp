#pragma once
// The memory the process may use, as its control group says, and the budget of the one memory
// account: what connections and calls together may make the process hold.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::api::server {

// The smallest memory limit on the way from the process's cgroup to the root: "memory.max" of
// cgroup v2, or "memory.limit_in_bytes" of cgroup v1's memory controller on hosts still on v1.
// Nothing when none is set. `proc_cgroup` is the process's membership file, `root` the mount of
// the hierarchy (v1's controllers under `root`/memory).
std::optional<std::size_t> cgroup_memory_limit(std::string_view root = "/sys/fs/cgroup",
                                               std::string_view proc_cgroup = "/proc/self/cgroup");

// The budget of a process that may use `memory_limit`: limits::memory_budget_per_process, or half
// the limit when that is smaller.
std::size_t memory_budget(std::optional<std::size_t> memory_limit);

// An operator's budget ("QUILLMARSH_MEMORY_BUDGET"): decimal bytes with an optional "KiB", "MiB"
// or "GiB" suffix, nothing else, at least limits::smallest_memory_budget. Throws
// std::invalid_argument with what is wrong.
std::size_t parse_memory_budget(std::string_view text);

}  // namespace quillmarsh::api::server
