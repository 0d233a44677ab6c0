#include "server/idle_memory.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmarsh::api::server {
namespace {

constexpr std::size_t mib = 1024 * 1024;

TEST(IdleMemory, TrimsOnceTheProcessIsAStepMoreResidentThanAfterTheLastTrim)
{
    struct Case {
        std::size_t resident_now;
        std::size_t resident_after_last_trim;
        bool trim;
    };
    const Case cases[] = {
        {0, 0, false},
        {63 * mib, 0, false},  // a small process is never trimmed under load
        {64 * mib, 0, true},
        {95 * mib, 64 * mib, false},
        {96 * mib, 64 * mib, true},
        {300 * mib, 64 * mib, true},
        {420 * mib, 400 * mib, false},  // what the last trim could not give back does not count again
        {432 * mib, 400 * mib, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(worth_trimming(c.resident_now, c.resident_after_last_trim), c.trim)
            << c.resident_now / mib << " MiB resident, " << c.resident_after_last_trim / mib
            << " MiB after the last trim";
    }
}

TEST(IdleMemory, ResidentBytesFollowTouchedPages)
{
    const std::size_t before = resident_bytes();
    EXPECT_GT(before, 0u);
    std::vector<char> block(64 * mib);
    for (std::size_t at = 0; at < block.size(); at += 4096) {
        block[at] = 1;
    }
    EXPECT_GE(resident_bytes(), before + 60 * mib) << "64 MiB touched";
}

}  // namespace
}  // namespace quillmarsh::api::server
