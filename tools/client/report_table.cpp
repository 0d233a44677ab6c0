#include "report_table.hpp"

#include "wire/block_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string_view>

namespace quillmarsh::client {
namespace {

// The classes in the order the log-processing programs count them.
constexpr std::array<std::string_view, 5> class_names{"dynamic", "malicious", "spam", "static", "path"};
// A minimum width: a longer number is not cut but pushes the rest of its row to the right.
constexpr int count_width = 10;

// A class missing from the map counts as 0, so the ranking can fill each column.
std::uint64_t class_count(const trafficstats::SingleClientResponse& report, std::string_view name)
{
    const auto found = report.classes().find(std::string(name));
    return found == report.classes().end() ? 0 : found->second;
}

// The classes summed: each request has one class, so this is the client's hits over the five
// minutes, which orders clients of equal window counts. Stops at the largest count as the server's
// sums do.
std::uint64_t hits(const trafficstats::SingleClientResponse& report)
{
    std::uint64_t total = 0;
    for (const auto& [name, count] : report.classes()) {
        total = count > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + count;
    }
    return total;
}

// The known classes come first in their fixed order, leaving out those the answer lacks, then the
// remaining ones by count. With static 5, dynamic 2 and other 9 the line reads "dynamic 2, static
// 5, other 9".
std::string classes_line(const trafficstats::SingleClientResponse& report)
{
    if (report.classes().empty()) {
        return "none";
    }
    std::string line;
    const auto append = [&line](std::string_view name, std::uint64_t count) {
        line += (line.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(count);
    };
    for (const auto name : class_names) {
        if (report.classes().contains(std::string(name))) {
            append(name, class_count(report, name));
        }
    }
    for (const auto& [name, count] : by_count(report.classes())) {
        if (std::find(class_names.begin(), class_names.end(), name) == class_names.end()) {
            append(name, count);
        }
    }
    return line;
}

// A counted list under a heading, cut after `rows` entries with a note of what was left out.
struct Columns {
    std::string_view count;
    std::string_view text;
};

void write_counted(std::ostream& out, std::string_view indent, std::string_view heading, Columns columns,
                   const google::protobuf::Map<std::string, std::uint64_t>& counts, const TableOptions& options)
{
    // The number in brackets is the full size of the list, even when fewer rows follow.
    out << indent << heading << " (" << counts.size() << "):";
    if (counts.empty()) {
        out << " none\n";
        return;
    }
    out << '\n' << indent << "  " << std::setw(count_width) << columns.count << "  " << columns.text << '\n';
    const auto sorted = by_count(counts);
    // With rows at 10 and 25 entries, 10 are shown and the last line tells of 15 more. With rows
    // at 0 all 25 are shown and that line is left out.
    const auto shown = options.rows == 0 ? sorted.size() : std::min(options.rows, sorted.size());
    for (std::size_t i = 0; i < shown; ++i) {
        out << indent << "  " << std::setw(count_width) << sorted[i].second << "  " << sorted[i].first << '\n';
    }
    if (shown < sorted.size()) {
        out << indent << "  " << std::setw(count_width) << "..."
            << "  " << sorted.size() - shown << " more (--rows 0 shows all)\n";
    }
}

void write_client(std::ostream& out, const trafficstats::SingleClientResponse& report, const TableOptions& options)
{
    out << "Client " << report.ip() << '\n';
    // The virtual hosts keep the answer's order on one line, and the row limit does not apply to
    // them.
    out << "  Virtual hosts in the last 300 s (" << report.vhosts_size() << "):";
    for (int i = 0; i < report.vhosts_size(); ++i) {
        out << (i == 0 ? " " : ", ") << report.vhosts(i);
    }
    out << (report.vhosts().empty() ? " none\n" : "\n");
    out << "  Classes: " << classes_line(report) << '\n';
    write_counted(out, "  ", "URLs", {"COUNT", "URL"}, report.urls(), options);
    write_counted(out, "  ", "User agents", {"COUNT", "USER AGENT"}, report.user_agents(), options);
}

std::size_t widest_ip(const trafficstats::MultiClientResponse& answer)
{
    // Starting from the heading's own width keeps the column wide enough when the addresses are
    // shorter than the word CLIENT.
    std::size_t widest = std::string_view("CLIENT").size();
    for (const auto& report : answer.clients()) {
        widest = std::max(widest, report.ip().size());
    }
    return widest;
}

// A block type without a matching status is labelled with its raw number, so its list still
// appears.
std::string block_label(std::int32_t block_type)
{
    if (const auto status = quillmarsh::api::wire::blocked_status(block_type)) {
        return std::to_string(*status);
    }
    return "type " + std::to_string(block_type);
}

}  // namespace

// Copies the entries out of the map and sorts the copy: b 3, a 3, c 9 comes out as c 9, a 3, b 3.
std::vector<CountedText> by_count(const google::protobuf::Map<std::string, std::uint64_t>& counts)
{
    std::vector<CountedText> sorted(counts.begin(), counts.end());
    std::sort(sorted.begin(), sorted.end(), [](const CountedText& a, const CountedText& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return sorted;
}

std::string format_client(const trafficstats::SingleClientResponse& report, const TableOptions& options)
{
    std::ostringstream out;
    write_client(out, report, options);
    return out.str();
}

std::string format_ranking(const trafficstats::MultiClientResponse& answer, const TableOptions& options)
{
    std::ostringstream out;
    if (answer.clients().empty()) {
        out << "No clients.\n";
        return out.str();
    }
    const auto ip_width = static_cast<int>(widest_ip(answer));
    out << std::setw(4) << "RANK"
        << "  " << std::left << std::setw(ip_width) << "CLIENT" << std::right << std::setw(8) << "WINDOW"
        << std::setw(count_width) << "HITS";
    for (const auto name : class_names) {
        std::string title(name);
        std::transform(title.begin(), title.end(), title.begin(), [](unsigned char c) { return std::toupper(c); });
        out << std::setw(count_width) << title;
    }
    out << '\n';
    int rank = 0;
    for (const auto& report : answer.clients()) {
        out << std::setw(4) << ++rank << "  " << std::left << std::setw(ip_width) << report.ip() << std::right
            << std::setw(8) << report.vhosts_size() << std::setw(count_width) << hits(report);
        for (const auto name : class_names) {
            out << std::setw(count_width) << class_count(report, name);
        }
        out << '\n';
    }
    out << "WINDOW: virtual hosts reached in the last 300 s, the ranking's measure; HITS: requests over the five\n"
           "minutes (the classes summed), which order equal windows.\n";
    rank = 0;
    for (const auto& report : answer.clients()) {
        out << "\n#" << ++rank << ' ';
        write_client(out, report, options);
    }
    return out.str();
}

std::string format_blocks(const trafficstats::BlockQueryResult& answer, const TableOptions& options)
{
    std::ostringstream out;
    if (answer.results().empty()) {
        out << "No block lists read (--hours N reads the N-1 whole hours before the current one).\n";
        return out.str();
    }
    const auto& results = answer.results();
    // The loop header has no step, so each path must move i: a run jumps to its end, a single list
    // goes on by one.
    for (int i = 0; i < results.size();) {
        // A long look-back is mostly empty hours: a run of empty lists takes one line.
        auto run_end = i;
        while (run_end < results.size() && results[run_end].members().empty()) {
            ++run_end;
        }
        // If lists 4 to 6 are empty, run_end is 7 and one line covers 3 lists. If list 4 alone is
        // empty, the difference is 1 and it is written as an ordinary list with "none". If the
        // list at i has members, the difference is 0.
        if (run_end - i > 1) {
            out << results[i].key() << " to " << results[run_end - 1].key() << ": " << run_end - i
                << " lists, all empty\n";
            i = run_end;
            continue;
        }
        const auto& result = results[i++];
        write_counted(out, "", result.key() + " [" + block_label(result.block_type()) + "]", {"SCORE", "MEMBER"},
                      result.members(), options);
    }
    return out.str();
}

}  // namespace quillmarsh::client
