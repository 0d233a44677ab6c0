#pragma once
// The run slots: one for each operation running at once, all connections together. Every running call holds its
// replies and tallies, megabytes for a large report, and Redis runs one command at a time, so
// calls beyond a few dozen at once add memory and waiting inside Redis, not answers. The run
// slots are units of a util::FairLine: when none is free, the next one goes to the waiting
// connection with the fewest operations running (the one that waited longest among equals), so a
// connection with a few calls is served between those of a connection with many, however many
// those are. Beside them a few run slots are kept for connections with nothing running, one each:
// when long calls hold all the others, an ordinary call of another connection still starts at
// once, and a flood of connections takes at most those. A connection whose answers wait unread
// for its peer is behind in the line: after every one whose peer took all its answers, and
// without a kept slot, since a peer that does not read would only pile up more.

#include "rpc/run_slot_line.hpp"

#include "quillmarsh/util/fair_line.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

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

    // One connection's way to the run slots, for its life: its place in their line.
    class ConnectionLine final : public rpc::RunSlotLine {
    public:
        ConnectionLine(std::shared_ptr<RunSlots> slots, boost::asio::any_io_executor executor,
                       std::weak_ptr<RunSlotHolder> holder);
        ConnectionLine(const ConnectionLine&) = delete;
        ConnectionLine& operator=(const ConnectionLine&) = delete;

        bool take_or_queue() override { return place_.take_or_wait(); }
        void give_back() override { place_.give_back(); }
        void withdraw() override { place_.withdraw(); }

        // Whether answers of this connection wait for its peer to take them.
        void answers_unread(bool unread) { place_.set_behind(unread); }

    private:
        std::shared_ptr<RunSlots> slots_;  // the line outlives every place in it
        util::FairLine::Place place_;
    };

    // `holder` is told of the run slots granted to it on `executor`. Must be owned by a shared_ptr.
    std::shared_ptr<ConnectionLine> join(boost::asio::any_io_executor executor, std::weak_ptr<RunSlotHolder> holder);

    std::size_t count() const { return line_.capacity(); }
    std::size_t kept_for_idle() const { return line_.kept(); }
    std::size_t running() const { return line_.taken(); }
    std::size_t waiting_connections() const { return line_.waiting(); }

private:
    util::FairLine line_;
};

}  // namespace quillmarsh::api::server
