#pragma once
// One accepted TCP connection served as HTTP/2: a reader, a writer and a watch on the connection's
// worker around the gRPC dispatcher. They end together: when one fails or finishes the
// connection, the socket closes and every call on it is cancelled. The watch holds the connection
// to its deadlines: the client preface, a peer that takes no output, and idleness. What the
// connection holds is charged to the process's memory account, whose holdings may reclaim it.

#include "rpc/call_place.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/router.hpp"
#include "server/connection_events.hpp"
#include "server/connection_holdings.hpp"
#include "server/connection_tickets.hpp"
#include "server/connection_watch.hpp"
#include "server/limits.hpp"
#include "server/open_connections.hpp"
#include "server/run_slots.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillmarsh::api::server {

// What every connection shares with the others.
struct ConnectionShares {
    std::shared_ptr<ConnectionHoldings> holdings;  // what the connection holds, charged to `memory`
    std::shared_ptr<RunSlots> run_slots;
    std::shared_ptr<util::MemoryAccount> memory;  // the one account: the calls' working memory too
    rpc::ConnectionTallies tallies;               // where its calls and HTTP/2 events are counted
    std::shared_ptr<ConnectionEvents> events;     // why the server ended it
    std::shared_ptr<OpenConnections> open;        // where a drain finds the connection; none: not kept
    ConnectionTimeouts timeouts{};                // the deadlines its watch holds it to
    rpc::DispatcherLimits limits{};               // what its peer may make it hold
};

class Connection final : public BudgetHolder,
                         public RunSlotHolder,
                         public Drainable,
                         public std::enable_shared_from_this<Connection> {
public:
    // `socket` must have been opened on a worker's executor (one thread: no strand needed).
    Connection(boost::asio::ip::tcp::socket socket, ConnectionTicket ticket);

    // Starts serving; the connection keeps itself alive, and its ticket, until it closes. Its
    // calls run where `place_call` puts them, in the places `shares` has for them; what it holds
    // is charged to the account through the holdings, its calls and HTTP/2 events go in the
    // tallies, and why the server ended it in the events (when given).
    static void serve(boost::asio::ip::tcp::socket socket, ConnectionTicket ticket, rpc::CallPlacement place_call,
                      std::shared_ptr<const rpc::Router> router, const ConnectionShares& shares);

    // On the connection's executor: the graceful GOAWAY; the calls already sent finish and are
    // answered, and the connection closes after the last one.
    void drain() override;

    void reclaim() override;
    void resume() override;
    void reserve_granted() override;
    void run_slot_granted() override;

private:
    // Named coroutines rather than lambdas: GCC 12 miscompiles capturing lambda coroutines.
    static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> linger_then_close(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> watch(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> finish_drain_after_grace(std::weak_ptr<Connection> weak,
                                                                 std::chrono::milliseconds grace_time);

    // What the watch sees of the connection at `now` (connection_watch.hpp).
    WatchedConnection watched(WatchClock::time_point now);

    void wake_writer();
    void close();
    // Tells the holdings what the connection holds now, and whether it took anything.
    void report_holding();

    boost::asio::ip::tcp::socket socket_;
    ConnectionTicket ticket_;
    std::shared_ptr<rpc::Dispatcher> dispatcher_;
    std::shared_ptr<ConnectionHoldings::Share> held_share_;
    std::shared_ptr<RunSlots::ConnectionLine> run_slot_line_;
    bool answers_unread_reported_ = false;  // told to the run slots only when it changes
    std::shared_ptr<ConnectionEvents> events_;
    ConnectionTimeouts timeouts_;
    std::size_t held_reported_ = 0;
    std::uint64_t requests_taken_reported_ = 0;
    std::vector<std::uint8_t> write_buffer_;
    boost::asio::steady_timer writer_wakeup_;  // never expires: cancelled to wake the writer
    boost::asio::steady_timer write_done_;     // never expires: cancelled when a write completes
    boost::asio::steady_timer watch_timer_;
    std::chrono::steady_clock::time_point accepted_at_ = std::chrono::steady_clock::now();
    // The last time a write on the socket made progress.
    std::chrono::steady_clock::time_point last_socket_progress_ = accepted_at_;
    // When the answer bytes waiting for the peer last went down, as of the watch's last look.
    AnswerDrain answer_drain_{accepted_at_};
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace quillmarsh::api::server
