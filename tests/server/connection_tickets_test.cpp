// The connection tickets: counted while held, and the listener woken only when a ticket comes
// back while all were taken (it waits for that, it does not poll).
#include "server/connection_tickets.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quillmarsh::api::server {
namespace {

TEST(ConnectionTickets, WakeTheListenerWhenOneComesBackWhileAllWereTaken)
{
    ConnectionTickets tickets(2);
    int wakes = 0;
    tickets.on_return_when_full([&wakes] { ++wakes; });
    std::optional<ConnectionTicket> first(tickets.take());
    {
        const ConnectionTicket spare = tickets.take();
        EXPECT_TRUE(tickets.all_taken());
    }
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(tickets.taken(), 1u);
    first.reset();
    EXPECT_EQ(wakes, 1) << "not all were taken";
    EXPECT_EQ(tickets.taken(), 0u);

    ConnectionTicket moved_from = tickets.take();
    const ConnectionTicket holder = std::move(moved_from);
    EXPECT_EQ(tickets.taken(), 1u) << "a moved ticket counts once";
}

}  // namespace
}  // namespace quillmarsh::api::server
