// The run slots all connections' operations share: taken while free, then granted in turn, to the
// waiting connection with the fewest operations running first.
#include "server/run_slots.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::api::server {
namespace {

struct Holder final : RunSlotHolder {
    void run_slot_granted() override { ++granted; }
    int granted = 0;
};

struct Connections {
    explicit Connections(std::size_t count, std::size_t for_idle = 0)
        : slots(std::make_shared<RunSlots>(count, for_idle))
    {}

    std::shared_ptr<RunSlots::ConnectionLine> join()
    {
        holders.push_back(std::make_shared<Holder>());
        return slots->join(io.get_executor(), holders.back());
    }

    // Runs the grants posted so far.
    void deliver()
    {
        io.restart();
        io.poll();
    }

    boost::asio::io_context io;
    std::shared_ptr<RunSlots> slots;
    std::vector<std::shared_ptr<Holder>> holders;
};

TEST(RunSlots, AreTakenWhileFreeThenGrantedAsTheyFree)
{
    Connections connections(2);
    auto line = connections.join();
    EXPECT_TRUE(line->take_or_queue());
    EXPECT_TRUE(line->take_or_queue());
    EXPECT_FALSE(line->take_or_queue());
    EXPECT_EQ(connections.slots->running(), 2u);
    EXPECT_EQ(connections.slots->waiting_connections(), 1u);

    line->give_back();
    connections.deliver();
    EXPECT_EQ(connections.holders[0]->granted, 1);
    EXPECT_EQ(connections.slots->running(), 2u) << "the freed run slot went to the one in line";
    EXPECT_EQ(connections.slots->waiting_connections(), 0u);
}

// A connection with many operations does not keep one with few waiting: each freed run slot goes to
// the waiting connection with the fewest running, and among equals to the one in line longest.
TEST(RunSlots, GoToTheConnectionWithTheFewestRunning)
{
    Connections connections(3);
    auto busy = connections.join();
    auto late = connections.join();
    auto later = connections.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(busy->take_or_queue());
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(busy->take_or_queue());
    }
    EXPECT_FALSE(later->take_or_queue());  // in line before `late`, with as few running
    EXPECT_FALSE(late->take_or_queue());

    busy->give_back();
    connections.deliver();
    busy->give_back();
    connections.deliver();
    EXPECT_EQ(connections.holders[2]->granted, 1) << "in line first among those with none running";
    EXPECT_EQ(connections.holders[1]->granted, 1);
    EXPECT_EQ(connections.holders[0]->granted, 0);

    busy->give_back();  // busy runs 0 now, late and later 1 each
    connections.deliver();
    EXPECT_EQ(connections.holders[0]->granted, 1);
}

TEST(RunSlots, AWithdrawnTurnAndAClosedConnectionLeaveTheSlotsFree)
{
    Connections connections(1);
    auto first = connections.join();
    auto second = connections.join();
    EXPECT_TRUE(first->take_or_queue());
    EXPECT_FALSE(second->take_or_queue());
    second->withdraw();
    first->give_back();
    connections.deliver();
    EXPECT_EQ(connections.holders[1]->granted, 0);
    EXPECT_EQ(connections.slots->running(), 0u);

    EXPECT_TRUE(first->take_or_queue());
    first.reset();  // the connection went with its run slot
    EXPECT_EQ(connections.slots->running(), 0u);
    EXPECT_TRUE(second->take_or_queue());
}

// Long calls of one connection hold every run slot: a connection with nothing running still starts
// its call in a run slot kept for it, one such run slot per connection; when those are taken too, the
// others wait in line, and a freed kept run slot goes only to a connection with nothing running.
// A connection whose peer leaves its answers unread waits behind every one whose peer reads,
// and takes no kept run slot, however few calls it has running.
TEST(RunSlots, ComeAfterEveryReaderForAConnectionWithAnswersUnread)
{
    Connections connections(1, 1);
    auto holder = connections.join();
    auto unread = connections.join();
    auto reader = connections.join();
    EXPECT_TRUE(holder->take_or_queue());  // the one ordinary slot
    unread->answers_unread(true);
    EXPECT_FALSE(unread->take_or_queue()) << "no kept slot for answers piling up";
    EXPECT_TRUE(reader->take_or_queue()) << "the kept slot goes to a reader with nothing running";
    EXPECT_FALSE(reader->take_or_queue());  // a second call: in line, behind nobody
    holder->give_back();
    connections.deliver();
    EXPECT_EQ(connections.holders[2]->granted, 1) << "the reader first, though it runs one and asked later";
    EXPECT_EQ(connections.holders[1]->granted, 0);
    unread->answers_unread(false);  // its peer took them: a kept slot frees for it as it would for any
    reader->give_back();
    connections.deliver();
    EXPECT_EQ(connections.holders[1]->granted, 1);
}

TEST(RunSlots, KeepRoomForAConnectionWithNothingRunning)
{
    Connections connections(2, 2);
    auto busy = connections.join();
    auto ordinary = connections.join();
    auto second = connections.join();
    auto third = connections.join();
    EXPECT_TRUE(busy->take_or_queue());
    EXPECT_TRUE(busy->take_or_queue());
    EXPECT_FALSE(busy->take_or_queue()) << "the kept run slots are not for a connection with calls running";
    EXPECT_TRUE(ordinary->take_or_queue());
    EXPECT_TRUE(second->take_or_queue());
    EXPECT_FALSE(third->take_or_queue()) << "a flood of connections takes the kept run slots and no more";
    EXPECT_EQ(connections.slots->running(), 4u);

    ordinary->give_back();  // its kept run slot: to `third`, which has nothing running, not to `busy`
    connections.deliver();
    EXPECT_EQ(connections.holders[3]->granted, 1);
    EXPECT_EQ(connections.holders[0]->granted, 0);

    busy->give_back();  // an ordinary run slot: to the one in line, `busy` itself
    connections.deliver();
    EXPECT_EQ(connections.holders[0]->granted, 1);

    EXPECT_FALSE(ordinary->take_or_queue());
    EXPECT_FALSE(ordinary->take_or_queue());
    second->give_back();  // a kept run slot: to `ordinary`, for one of its two calls
    connections.deliver();
    EXPECT_EQ(connections.holders[1]->granted, 1);
    EXPECT_EQ(connections.slots->running(), 4u);

    busy.reset();  // both ordinary run slots: one to `ordinary`, the other stays free
    connections.deliver();
    EXPECT_EQ(connections.holders[1]->granted, 2);
    ordinary.reset();
    third.reset();
    EXPECT_EQ(connections.slots->running(), 0u) << "every kind of run slot went back with its connection";
    auto fresh = connections.join();
    EXPECT_TRUE(second->take_or_queue());
    EXPECT_TRUE(second->take_or_queue());
    EXPECT_TRUE(fresh->take_or_queue());
    EXPECT_FALSE(second->take_or_queue());
}

}  // namespace
}  // namespace quillmarsh::api::server
