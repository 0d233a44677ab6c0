#include "server/idle_memory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace quillmarsh::api::server {
namespace {

constexpr std::size_t mib = 1024 * 1024;

TEST(IdleMemory, TrimsOnceTheHeapKeepsAStepMoreThanAfterTheLastTrim)
{
    struct Case {
        std::size_t kept_now;
        std::size_t kept_after_last_trim;
        bool trim;
    };
    const Case cases[] = {
        {0, 0, false},
        {31 * mib, 0, false},
        {32 * mib, 0, true},
        {300 * mib, 0, true},
        {60 * mib, 40 * mib, false},  // what the last trim could not give back does not count again
        {72 * mib, 40 * mib, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(worth_trimming(c.kept_now, c.kept_after_last_trim), c.trim)
            << c.kept_now / mib << " MiB kept, " << c.kept_after_last_trim / mib << " MiB after the last trim";
    }
}

TEST(IdleMemory, HeapReadingSeesMappedBlocksInUse)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator replaces glibc's, whose figures this reads";
#endif
    const HeapReading before = read_heap();
    EXPECT_GT(before.resident, 0u);
    // A block this large is mapped from the system and counts as in use at once.
    auto block = std::make_unique<char[]>(8 * mib);
    block[0] = 1;
    const HeapReading holding = read_heap();
    EXPECT_GE(holding.in_use, before.in_use + 8 * mib);
    block.reset();
    EXPECT_LT(read_heap().in_use, holding.in_use);
}

}  // namespace
}  // namespace quillmarsh::api::server
