// The process metrics: /proc's lines read right, including a command name that looks like fields,
// and the families every Prometheus client exposes present for this very process.
#include "metrics/process_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::api::metrics {
namespace {

// Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
// utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss ...
std::string stat_line(const std::string& name)
{
    return "4242 (" + name
           + ") S 1 4242 4242 0 -1 4194560 900 0 0 0 250 125 7 3 20 0 3 0 123456 987654321 2048 18446744073709551615 "
             "1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcessStat, FieldsAreCountedAfterTheLastParenthesisOfTheName)
{
    for (const std::string name : {"quillmarsh-api-", "a) S 1 2 (b", "two words", ")"}) {
        const auto stat = parse_process_stat(stat_line(name), 100, 4096);
        ASSERT_TRUE(stat) << name;
        EXPECT_DOUBLE_EQ(stat->cpu_seconds, 3.75) << name;  // (250 + 125) ticks of 1/100 s; children not counted
        EXPECT_DOUBLE_EQ(stat->started_after_boot, 1234.56) << name;
        EXPECT_EQ(stat->virtual_bytes, 987654321u) << name;
        EXPECT_EQ(stat->resident_bytes, 2048u * 4096u) << name;
    }
}

TEST(ProcessStat, WhatIsNoStatLineGivesNothing)
{
    for (const std::string line : {"", "4242 quillmarsh S 1", "4242 (x) S 1 2 3",
                                   "4242 (x) S 1 4242 4242 0 -1 4194560 "
                                   "900 0 0 0 ten 125 7 3 20 0 3 0 1 2 3"}) {
        EXPECT_FALSE(parse_process_stat(line, 100, 4096)) << line;
    }
    EXPECT_FALSE(parse_process_stat(stat_line("x"), 0, 4096));
}

TEST(ProcessStat, BootTimeIsTheBtimeLine)
{
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime x\n"), std::nullopt);
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);
}

TEST(ProcessCollector, WritesTheStandardFamiliesOfThisProcess)
{
    Exposition out;
    ProcessCollector().collect(out);
    for (const std::string family : {"process_cpu_seconds_total counter", "process_resident_memory_bytes gauge",
                                     "process_virtual_memory_bytes gauge", "process_start_time_seconds gauge",
                                     "process_open_fds gauge", "process_max_fds gauge"}) {
        EXPECT_NE(out.text().find("# TYPE " + family + "\n"), std::string::npos) << family;
    }
}

}  // namespace
}  // namespace quillmarsh::api::metrics
