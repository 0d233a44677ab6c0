// One part of a call's working memory: what it tells the call, and that it gives it all back.

#include "quillmarsh/util/memory_charge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
        EXPECT_EQ(moved.held(), 3000u);
        EXPECT_EQ(charge.held(), 0u);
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

// Growth known before it arrives is weighed against the cap with what the call holds already,
// its own gathered bytes too, and charges nothing whether it fits or not.
TEST_F(MemoryChargeTest, RequiredRoomIsWeighedAgainstTheCapWithWhatIsHeld)
{
    const std::size_t cap = account->call_cap();
    struct Case {
        const char* what;
        std::size_t held_elsewhere;
        std::size_t gathered;
        std::size_t required;
        bool refused;
    };
    const Case cases[] = {
        {"nothing held, up to the cap", 0, 0, cap, false},
        {"nothing held, a byte past the cap", 0, 0, cap + 1, true},
        {"held by another part, just under", 1000, 0, cap - 1001, false},
        {"held by another part, at", 1000, 0, cap - 1000, false},
        {"held by another part, over", 1000, 0, cap - 999, true},
        {"gathered here and not yet told, at", 0, 10, cap - 10, false},
        {"gathered here and not yet told, over", 0, 10, cap - 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto memory = std::make_shared<MemoryAccount>(SIZE_MAX, cap)->open_call();
        MemoryCharge elsewhere(memory);
        elsewhere.resize(c.held_elsewhere);
        MemoryCharge charge(memory);
        charge.add(c.gathered);
        if (c.refused) {
            try {
                charge.require_room(c.required);
                ADD_FAILURE() << "not refused";
            } catch (const MemoryExhausted& exhausted) {
                EXPECT_EQ(exhausted.what(), MemoryAccount::cap_message(cap));
            }
            EXPECT_TRUE(memory->failed());
        } else {
            charge.require_room(c.required);
            EXPECT_FALSE(memory->failed());
        }
        EXPECT_EQ(memory->held(), c.held_elsewhere + c.gathered) << "the required room was charged";
    }
}

TEST_F(MemoryChargeTest, RequiredRoomFailsTheCallAtItsCapOnce)
{
    MemoryCharge charge(call);
    EXPECT_THROW(charge.require_room(2 * 1024 * 1024), MemoryExhausted);
    EXPECT_EQ(account->calls_failed_at_cap(), 1u);
    EXPECT_THROW(charge.require_room(1), MemoryExhausted) << "the call has failed";
    EXPECT_EQ(account->calls_failed_at_cap(), 1u);

    MemoryCharge uncharged;  // charged to no call: nothing to refuse
    EXPECT_NO_THROW(uncharged.require_room(SIZE_MAX));
}

// A text's heap bytes are the allocator's chunk for its capacity and terminator: an 8-byte
// header, rounded up to 16, at least 32.
TEST(MemoryEstimates, CountHeapTextsAsTheAllocatorsChunks)
{
    struct Case {
        std::size_t length;
        std::size_t heap_bytes;
    };
    const Case cases[] = {
        {5, 0},   {15, 0},  // inside the string
        {16, 32}, {23, 32}, {24, 48}, {100, 112},
    };
    for (const Case& c : cases) {
        const std::string text(c.length, 'x');
        ASSERT_EQ(text.capacity(), std::max<std::size_t>(c.length, 15)) << "the library's growth changed";
        EXPECT_EQ(text_heap_bytes(text), c.heap_bytes) << c.length << " bytes";
    }
    const std::string long_text(100, 'x');
    EXPECT_EQ(map_entry_bytes(long_text), map_entry_bytes("a") + 112);
    EXPECT_EQ(map_entry_bytes("a"), 64u + 16u) << "a node's chunk and its share of the buckets";
    const std::vector<std::string> texts = {"a", long_text};
    EXPECT_EQ(text_list_bytes(texts), texts.capacity() * sizeof(std::string) + 112);
}

}  // namespace
}  // namespace quillmarsh::util
