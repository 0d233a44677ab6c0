#pragma once
// The run slots: one for each operation running at once, all connections together. Every running call holds its
// replies and tallies, megabytes for a large report, and Redis runs one command at a time, so
// calls beyond a few dozen at once add memory and waiting inside Redis, not answers. When no run slot
// is free, the next one goes to the waiting connection with the fewest operations running (the
// one that waited longest among equals): a connection with a few calls is served between those of
// a connection with many, however many those are. Beside them a few run slots are kept for
// connections with nothing running, one each: when long calls hold all the others, an ordinary
// call of another connection still starts at once, and a flood of connections takes at most those.
// A connection whose answers wait unread for its peer comes after every one whose peer took all
// its answers, and gets no kept slot: a peer that does not read would only pile up more.

#include "rpc/run_slot_line.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace quillmarsh::api::server {

// Told on its executor that a run slot was granted to it.
class RunSlotHolder {
public:
    virtual void run_slot_granted() = 0;

protected:
    ~RunSlotHolder() = default;
};

class RunSlots : public std::enable_shared_from_this<RunSlots> {
public:
    // `count` run slots for all, `for_idle` more for connections that have nothing running.
    explicit RunSlots(std::size_t count, std::size_t for_idle = 0);

    // One connection's way to the run slots, for its life.
    class ConnectionLine final : public rpc::RunSlotLine {
    public:
        ~ConnectionLine() override;
        ConnectionLine(const ConnectionLine&) = delete;
        ConnectionLine& operator=(const ConnectionLine&) = delete;

        bool take_or_queue() override;
        void give_back() override;
        void withdraw() override;

        // Whether answers of this connection wait for its peer to take them.
        void answers_unread(bool unread);

    private:
        friend class server::RunSlots;
        ConnectionLine(std::shared_ptr<server::RunSlots> slots, boost::asio::any_io_executor executor,
                       std::weak_ptr<RunSlotHolder> holder);

        std::shared_ptr<server::RunSlots> slots_;
        boost::asio::any_io_executor executor_;
        std::weak_ptr<RunSlotHolder> holder_;
        // Guarded by the run slots' mutex.
        std::size_t running_ = 0;
        std::size_t running_in_idle_slot_ = 0;  // 0 or 1, part of running_
        std::size_t wanted_ = 0;
        std::uint64_t in_line_since_ = 0;
        bool unread_ = false;
    };

    // `holder` is told of the run slots granted to it on `executor`. Must be owned by a shared_ptr.
    std::shared_ptr<ConnectionLine> join(boost::asio::any_io_executor executor, std::weak_ptr<RunSlotHolder> holder);

    std::size_t count() const { return count_; }
    std::size_t kept_for_idle() const { return for_idle_; }
    std::size_t running() const;
    std::size_t waiting_connections() const;

private:
    // answers unread, running, in line since, line
    using Key = std::tuple<bool, std::size_t, std::uint64_t, ConnectionLine*>;

    Key key_of(const ConnectionLine& line) const
    {
        return {line.unread_, line.running_, line.in_line_since_, const_cast<ConnectionLine*>(&line)};
    }
    void leave_line(ConnectionLine& line);
    void enter_line(ConnectionLine& line);
    // A run slot just freed: to the next in line (posted to it), or kept free.
    void hand_on();
    // The run slots kept for idle connections, to those in line with nothing running.
    void hand_on_idle_slots();
    // Tells `line` on its executor that a run slot is its now.
    static void grant(ConnectionLine& line, bool idle_slot);

    std::size_t count_;
    std::size_t for_idle_;
    mutable std::mutex mutex_;  // guards everything below and the lines' counts
    std::size_t free_;
    std::size_t idle_free_;
    std::uint64_t arrivals_ = 0;
    std::set<Key> line_;  // connections waiting for run slots, next first
};

}  // namespace quillmarsh::api::server
