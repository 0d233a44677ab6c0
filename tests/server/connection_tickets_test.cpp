// The connection tickets: counted while connections hold them, and the listener, waiting in their
// line while all are taken, woken once when one comes back (it waits for that, it does not poll).
#include "server/connection_tickets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace quillmarsh::api::server {
namespace {

TEST(ConnectionTickets, WakeTheListenerWhenOneComesBackWhileAllWereTaken)
{
    ConnectionTickets tickets(2);
    int wakes = 0;
    ConnectionTickets::Listener listener(tickets, [&wakes] { ++wakes; });
    ASSERT_TRUE(listener.take_or_wait());
    std::optional<ConnectionTicket> first(listener.ticket());
    ASSERT_TRUE(listener.take_or_wait());
    std::optional<ConnectionTicket> second(listener.ticket());
    EXPECT_EQ(tickets.taken(), 2u);
    EXPECT_FALSE(listener.take_or_wait()) << "all taken: the listener waits";
    EXPECT_EQ(wakes, 0);

    second.reset();
    EXPECT_EQ(wakes, 1) << "the ticket back is the listener's";
    EXPECT_EQ(tickets.taken(), 1u) << "held by the listener, not yet by a connection";
    std::optional<ConnectionTicket> third(listener.ticket());
    first.reset();
    EXPECT_EQ(wakes, 1) << "nobody waited";
    EXPECT_EQ(tickets.taken(), 1u);

    ASSERT_TRUE(listener.take_or_wait()) << "the one back is free";
    ConnectionTicket moved_from = listener.ticket();
    const ConnectionTicket holder = std::move(moved_from);
    EXPECT_EQ(tickets.taken(), 2u) << "a moved ticket counts once";
}

TEST(ConnectionTickets, AreHandedOnOnlyWhenTheListenerHoldsOne)
{
    ConnectionTickets tickets(1);
    ConnectionTickets::Listener listener(tickets, [] {});
    EXPECT_THROW(listener.ticket(), std::logic_error);
    EXPECT_EQ(tickets.taken(), 0u);
}

}  // namespace
}  // namespace quillmarsh::api::server
