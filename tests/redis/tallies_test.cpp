#include "quillmarsh/redis/tallies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quillmarsh::redis {
namespace {

using util::CountsByText;

TEST(StringCount, MergeAddsPresentTextsAndInsertsNewOnes)
{
    StringCount total{{{"x", 2}, {"y", 1}}};
    // Only "y" is in both, so it becomes 1 + 4 = 5, while "z" is inserted with its own count.
    total += StringCount{{{"y", 4}, {"z", 1}}};
    EXPECT_EQ(total.counts, (CountsByText{{"x", 2}, {"y", 5}, {"z", 1}}));
}

TEST(StringCount, MergeConsumesTheOtherTally)
{
    StringCount total;
    StringCount other{{{"a", 1}, {"b", 2}}};
    total += std::move(other);
    EXPECT_EQ(total.counts, (CountsByText{{"a", 1}, {"b", 2}}));
    EXPECT_TRUE(other.counts.empty());  // the merge promises to consume it

    // An empty right-hand side leaves the sums as they are.
    total += StringCount{};
    EXPECT_EQ(total.counts, (CountsByText{{"a", 1}, {"b", 2}}));
}

TEST(Classification, NamesAreTheStoreFieldNames)
{
    EXPECT_EQ(name(Classification::Malicious), "malicious");
    EXPECT_EQ(name(Classification::Dynamic), "dynamic");
    EXPECT_EQ(name(Classification::Spam), "spam");
    EXPECT_EQ(name(Classification::Static), "static");
    EXPECT_EQ(name(Classification::Path), "path");
}

TEST(ClassMap, AddSumsAndInsertsEvenZero)
{
    ClassMap tally;
    tally.add(Classification::Dynamic, 7);
    tally.add(Classification::Dynamic, 5);
    // Adding zero still creates the entry, so the size is 2: 7 + 5 = 12 for Dynamic and 0 for
    // Spam.
    tally.add(Classification::Spam, 0);
    EXPECT_EQ(tally.counts.size(), 2u);
    EXPECT_EQ(tally.counts.at(Classification::Dynamic), 12u);
    EXPECT_EQ(tally.counts.at(Classification::Spam), 0u);
}

constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// Sums past the largest count stay there instead of wrapping to a small, plainly wrong count.
TEST(ClassMap, SumsSaturateAtTheLargestCount)
{
    const struct {
        std::vector<std::uint64_t> added;
        std::uint64_t total;
    } cases[] = {
        {{largest, 1}, largest},
        {{largest, largest}, largest},
        {{largest - 1, 1}, largest},
        {{largest - 1, 2, 5}, largest},
        {{1, largest}, largest},
        {{largest / 2 + 1, largest / 2 + 1}, largest},
        {{largest / 2, largest / 2}, largest - 1},
        {{largest, 0}, largest},
    };
    for (const auto& c : cases) {
        ClassMap tally;
        for (const auto count : c.added) {
            tally.add(Classification::Dynamic, count);
        }
        EXPECT_EQ(tally.counts.at(Classification::Dynamic), c.total) << testing::PrintToString(c.added);
    }
}

TEST(StringCount, MergedSumsSaturateAtTheLargestCount)
{
    StringCount total{{{"/a", largest - 1}, {"/b", 3}}};
    total += StringCount{{{"/a", 2}, {"/b", largest - 3}}};
    EXPECT_EQ(total.counts, (CountsByText{{"/a", largest}, {"/b", largest}}));
}

TEST(ClassMap, StringifyKeysNamesEveryClassAndKeepsTheTally)
{
    EXPECT_TRUE(ClassMap{}.stringify_keys().empty());

    ClassMap tally;
    tally.add(Classification::Malicious, 3);
    tally.add(Classification::Path, 0);
    EXPECT_EQ(tally.stringify_keys(), (CountsByText{{"malicious", 3}, {"path", 0}}));
    // The conversion builds a separate map, so the tally can still be added to.
    EXPECT_EQ(tally.counts.size(), 2u);
}

}  // namespace
}  // namespace quillmarsh::redis
