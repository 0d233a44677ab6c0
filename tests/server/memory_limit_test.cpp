// The memory budget: from the smallest cgroup limit on the way to the root, cgroup v2's
// "memory.max" or v1's "memory.limit_in_bytes", halved and capped at 256 MiB; and the operator's
// value, its accepted forms and its refusals.
#include "server/limits.hpp"
#include "server/memory_limit.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmarsh::api::server {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A hierarchy laid out under a private directory: the membership file and the limit files.
struct FakeCgroups {
    void write(const std::string& relative, const std::string& text) const
    {
        const auto path = dir.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::optional<std::size_t> limit() const
    {
        return cgroup_memory_limit(dir.path().string(), (dir.path() / "self-cgroup").string());
    }
    qm_test::TempDir dir;
};

TEST(CgroupMemoryLimit, IsTheSmallestOnTheWayToTheRootInEitherVersion)
{
    {
        FakeCgroups v2;
        v2.write("self-cgroup", "0::/system.slice/qm.service\n");
        v2.write("system.slice/qm.service/memory.max", "max\n");
        v2.write("system.slice/memory.max", "1073741824\n");
        v2.write("memory.max", "2147483648\n");
        EXPECT_EQ(v2.limit(), 1073741824u);
    }
    {
        FakeCgroups v1;
        v1.write("self-cgroup", "12:pids:/user.slice\n9:cpuacct,memory:/user.slice/job\n1:name=systemd:/x\n");
        v1.write("memory/user.slice/job/memory.limit_in_bytes", "536870912\n");
        v1.write("memory/user.slice/memory.limit_in_bytes", "9223372036854771712\n");  // v1's "no limit"
        EXPECT_EQ(v1.limit(), 536870912u);
    }
    {
        FakeCgroups unlimited;
        unlimited.write("self-cgroup", "0::/a\n4:memory:/a\n");
        unlimited.write("a/memory.max", "max\n");
        unlimited.write("memory/a/memory.limit_in_bytes", "9223372036854771712\n");
        EXPECT_EQ(unlimited.limit(), std::nullopt);
    }
    {
        FakeCgroups none;
        EXPECT_EQ(none.limit(), std::nullopt) << "no membership file";
    }
}

TEST(MemoryBudget, IsHalfTheLimitUpTo256MiB)
{
    EXPECT_EQ(memory_budget(std::nullopt), limits::memory_budget_per_process);
    EXPECT_EQ(memory_budget(4096 * MiB), 256 * MiB);
    EXPECT_EQ(memory_budget(300 * MiB), 150 * MiB);
}

struct BudgetText {
    std::string text;
    std::optional<std::size_t> bytes;  // none: refused
};

class OperatorBudget : public ::testing::TestWithParam<BudgetText> {};

TEST_P(OperatorBudget, IsReadOrRefused)
{
    const BudgetText& c = GetParam();
    if (c.bytes) {
        EXPECT_EQ(parse_memory_budget(c.text), *c.bytes) << c.text;
    } else {
        EXPECT_THROW(parse_memory_budget(c.text), std::invalid_argument) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OperatorBudget,
                         ::testing::Values(BudgetText{"33554432", 32 * MiB}, BudgetText{"32MiB", 32 * MiB},
                                           BudgetText{"32768KiB", 32 * MiB}, BudgetText{"2GiB", 2048 * MiB},
                                           BudgetText{"0512MiB", 512 * MiB}, BudgetText{"33554431", std::nullopt},
                                           BudgetText{"31MiB", std::nullopt}, BudgetText{"", std::nullopt},
                                           BudgetText{"MiB", std::nullopt}, BudgetText{"64MB", std::nullopt},
                                           BudgetText{"64mib", std::nullopt}, BudgetText{"64 MiB", std::nullopt},
                                           BudgetText{" 64MiB", std::nullopt}, BudgetText{"-64MiB", std::nullopt},
                                           BudgetText{"+64MiB", std::nullopt}, BudgetText{"64MiBMiB", std::nullopt},
                                           BudgetText{"1.5GiB", std::nullopt},
                                           BudgetText{"18446744073709551615GiB", std::nullopt},
                                           BudgetText{"99999999999999999999", std::nullopt}));

}  // namespace
}  // namespace quillmarsh::api::server
