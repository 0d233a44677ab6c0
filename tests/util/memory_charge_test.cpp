// One part of a call's working memory: what it tells the call, and that it gives it all back.

#include "quillmarsh/util/memory_charge.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quillmarsh::util {
namespace {

class MemoryChargeTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryAccount> account = std::make_shared<MemoryAccount>(SIZE_MAX, 1024 * 1024);
    std::shared_ptr<CallMemory> call = account->open_call();
};

TEST_F(MemoryChargeTest, GathersSmallGrowthsAndTellsTheCallInSteps)
{
    MemoryCharge charge(call);
    charge.add(100);
    EXPECT_EQ(charge.held(), 100u);
    EXPECT_EQ(call->held(), 0u) << "told before a step had gathered";
    charge.add(MemoryCharge::gather_step);
    EXPECT_EQ(call->held(), 100 + MemoryCharge::gather_step);
    charge.add(7);
    charge.flush();
    EXPECT_EQ(call->held(), 107 + MemoryCharge::gather_step);
}

TEST_F(MemoryChargeTest, GivesBackWhatItHoldsWhicheverWayItGoes)
{
    {
        MemoryCharge charge(call);
        charge.resize(5000);
        charge.resize(3000);
        EXPECT_EQ(call->held(), 3000u);
        MemoryCharge moved = std::move(charge);
        EXPECT_EQ(call->held(), 3000u);
        MemoryCharge other(call);
        other.add(MemoryCharge::gather_step);
        moved.absorb(other);
        EXPECT_EQ(moved.held(), 3000 + MemoryCharge::gather_step);
        EXPECT_EQ(other.held(), 0u);
    }
    EXPECT_EQ(call->held(), 0u);

    MemoryCharge kept(call);
    kept.add(10);
    kept.keep();
    EXPECT_EQ(kept.held(), 0u);
    EXPECT_EQ(call->held(), 10u) << "kept until the call's memory goes";
}

TEST_F(MemoryChargeTest, APassedCapChargesNothing)
{
    MemoryCharge charge(call);
    charge.add(1000);
    EXPECT_THROW(charge.add(2 * 1024 * 1024), MemoryExhausted);
    EXPECT_EQ(charge.held(), 0u);
    EXPECT_EQ(call->held(), 0u);
    EXPECT_THROW(charge.resize(10), MemoryExhausted) << "the call has failed";
}

TEST(MemoryEstimates, CountHeapTextsAndEntries)
{
    EXPECT_EQ(text_heap_bytes("short"), 0u);
    const std::string long_text(100, 'x');
    EXPECT_EQ(text_heap_bytes(long_text), long_text.capacity() + 1);
    EXPECT_EQ(map_entry_bytes(long_text), map_entry_bytes("a") + long_text.capacity() + 1);
    const std::vector<std::string> texts = {"a", long_text};
    EXPECT_EQ(text_list_bytes(texts), texts.capacity() * sizeof(std::string) + long_text.capacity() + 1);
}

}  // namespace
}  // namespace quillmarsh::util
