/*
 * Gathers the process figures afresh on each scrape and keeps nothing in between. The collector
 * reads the kernel's text files whole, hands them to the parsers, and scales ticks and pages with
 * the values sysconf gives. The start time needs two files, since the process entry counts from
 * boot and the boot time stands elsewhere. Descriptor figures are obtained separately, so they are
 * still reported when the process entry cannot be parsed.
 */
#include "metrics/process_metrics.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace quillmarsh::api::metrics {

namespace {

// Fields of /proc/<pid>/stat counted from the state, the first field after the command name.
constexpr std::size_t utime_field = 11;
// The manual numbers these fields from 1 with the state third, so its field 15 has index 15 - 3 =
// 12 here.
constexpr std::size_t stime_field = 12;
constexpr std::size_t starttime_field = 19;
constexpr std::size_t vsize_field = 20;
// The highest index in use: parse_process_stat() checks the number of fields against this one
// alone, so a field further on would need that check changed too.
constexpr std::size_t rss_field = 21;

// The whole text must be a decimal number that fits: "", "-1", "12a" and an overflowing value all
// give nullopt.
std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The words are views into `text`, which must outlive them. Runs of blanks yield no empty words.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \n", at);
        if (start == std::string_view::npos) {
            break;
        }
        // After the last word the search finds nothing and returns npos; the minimum turns that
        // into the end of the text.
        const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

// Reads to the end of the stream rather than asking for a size, as files in /proc report a size of
// 0. A file that cannot be opened gives an empty string, which both parsers answer with nullopt.
std::string file_text(const char* path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The descriptors open now; the listing's own descriptor is among them, as with every client.
std::optional<std::uint64_t> open_descriptors()
{
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/self/fd", error);
    if (error) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            return std::nullopt;
        }
        ++count;
    }
    return count;
}

std::optional<std::uint64_t> descriptor_limit()
{
    rlimit limit{};
    // The soft limit is the one the kernel enforces. An unlimited one has no number to report, so
    // it counts as unknown.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return limit.rlim_cur;
}

// Takes a double, where Exposition::single() takes only whole numbers.
void gauge(Exposition& out, std::string_view name, std::string_view help, double value)
{
    out.family(name, Type::Gauge, help);
    out.sample(name, {}, value);
}

}  // namespace

// With 100 ticks per second and pages of 4096 bytes, a utime of 150 and an stime of 50 give 2 CPU
// seconds, and an rss of 10 gives 40960 bytes.
std::optional<ProcessStat> parse_process_stat(std::string_view line, long ticks_per_second, long page_bytes)
{
    const std::size_t name_end = line.rfind(')');
    // sysconf reports failure as -1, so a tick rate or page size that is not positive is refused
    // before it is used to divide or multiply.
    if (name_end == std::string_view::npos || ticks_per_second <= 0 || page_bytes <= 0) {
        return std::nullopt;
    }
    const std::vector<std::string_view> fields = words(line.substr(name_end + 1));
    if (fields.size() <= rss_field) {
        return std::nullopt;
    }
    const auto utime = number(fields[utime_field]);
    const auto stime = number(fields[stime_field]);
    const auto starttime = number(fields[starttime_field]);
    const auto vsize = number(fields[vsize_field]);
    const auto rss = number(fields[rss_field]);
    if (!utime || !stime || !starttime || !vsize || !rss) {
        return std::nullopt;
    }
    const auto ticks = static_cast<double>(ticks_per_second);
    return ProcessStat{.cpu_seconds = static_cast<double>(*utime + *stime) / ticks,
                       .started_after_boot = static_cast<double>(*starttime) / ticks,
                       .virtual_bytes = *vsize,
                       .resident_bytes = *rss * static_cast<std::uint64_t>(page_bytes)};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat)
{
    std::size_t at = 0;
    while (at < proc_stat.size()) {
        // A last line without a line feed ends at the end of the text; `at` then moves past it and
        // the loop stops.
        const std::size_t end = std::min(proc_stat.find('\n', at), proc_stat.size());
        const std::string_view line = proc_stat.substr(at, end - at);
        if (line.starts_with("btime ")) {
            return number(line.substr(6));
        }
        at = end + 1;
    }
    return std::nullopt;
}

// A value that cannot be read is left out rather than reported wrong.
void ProcessCollector::collect(Exposition& out) const
{
    // The file's text is a temporary that lives until this statement ends. That is enough, because
    // ProcessStat holds numbers and no views.
    const auto stat = parse_process_stat(file_text("/proc/self/stat"), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
    if (stat) {
        out.family("process_cpu_seconds_total", Type::Counter, "Total user and system CPU time spent in seconds.");
        out.sample("process_cpu_seconds_total", {}, stat->cpu_seconds);
        gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
              static_cast<double>(stat->resident_bytes));
        gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
              static_cast<double>(stat->virtual_bytes));
        // A boot time of 1000 and a start 25.5 seconds after boot give 1025.5.
        if (const auto boot = parse_boot_time(file_text("/proc/stat"))) {
            gauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                  static_cast<double>(*boot) + stat->started_after_boot);
        }
    }
    if (const auto open = open_descriptors()) {
        gauge(out, "process_open_fds", "Number of open file descriptors.", static_cast<double>(*open));
    }
    if (const auto limit = descriptor_limit()) {
        gauge(out, "process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(*limit));
    }
}

}  // namespace quillmarsh::api::metrics
