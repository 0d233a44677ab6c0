#pragma once
// The standard process_* metrics of a Linux process, read from /proc at scrape time: CPU seconds,
// memory, descriptors and the start time, named and typed as every Prometheus client names them.

#include "metrics/collector.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmarsh::api::metrics {

// What /proc/<pid>/stat says of the process.
struct ProcessStat {
    double cpu_seconds = 0;         // user and system time
    double started_after_boot = 0;  // seconds
    std::uint64_t virtual_bytes = 0;
    std::uint64_t resident_bytes = 0;
};

// Reads the one line of /proc/<pid>/stat; nullopt when it is not such a line. The command name in
// parentheses may hold blanks and parentheses: fields are counted after its last ')'.
std::optional<ProcessStat> parse_process_stat(std::string_view line, long ticks_per_second, long page_bytes);

// The "btime" line of /proc/stat: the boot time, in seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

class ProcessCollector final : public Collector {
public:
    void collect(Exposition& out) const override;
};

}  // namespace quillmarsh::api::metrics
