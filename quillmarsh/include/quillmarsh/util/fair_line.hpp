#pragma once
// A line for units of something shared (run slots, the memory account's reserve, connection
// tickets, Redis connections), woken on release. Each party waits at its place in the line; a
// unit given back goes to exactly one waiting place, the first in this order:
//   1. places that are not behind (a connection whose peer has taken all its answers) before
//      places that are (one whose answers wait unread: it would only pile up more);
//   2. among those, the place holding the fewest turns first, so a party with many running is
//      served between the turns of parties with few;
//   3. among equals, the place waiting longest (since it last began to wait).
// The first place in line holds back those behind it when its turn needs more units than are
// free, so nobody is overtaken for good. Beside the units for all, a line may keep a few units
// for places holding nothing and not behind. A place that withdraws its turn leaves the line and
// never holds a unit it did not see granted.
//
// Any thread may give units back; a place learns of a unit granted to it through its `granted`
// function, run on the thread that freed the unit, outside the line's lock: it must only post
// the wake-up to the place's own executor. Standard library only (Asio waits: fair_line_wait.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quillmarsh::util {

class FairLine {
    struct State;

public:
    // `units` for every place, `kept` more only for places that hold nothing and are not behind.
    explicit FairLine(std::size_t units, std::size_t kept = 0);
    // Places still waiting are never granted through this line again (their `granted` is let go).
    ~FairLine();
    FairLine(const FairLine&) = delete;
    FairLine& operator=(const FairLine&) = delete;

    // One party's place in the line, for its life. Its own methods are called by one thread at a
    // time (the party's); grants may come from any thread.
    class Place {
    public:
        // `units_per_turn` units for each turn; `granted` runs once for each turn granted after
        // take_or_wait() said false.
        Place(const FairLine& line, std::size_t units_per_turn, std::function<void()> granted);
        // Withdraws the turns it waits for and gives back the units it holds.
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // One more turn: its units now (true; `granted` does not run for it), or false: the place
        // waits in line and `granted` runs when they are its.
        bool take_or_wait();
        // One turn waited for is not needed any more: true when it left the line holding nothing
        // for it, false when no turn was waited for (granted already, or never asked).
        bool withdraw();
        // One turn's units back (those kept for idle places first); nothing when it holds none.
        void give_back();
        // Behind: served after every place that is not, and never from the kept units.
        void set_behind(bool behind);
        // The units of every turn it holds of those for all are its party's now, held by no place:
        // they go back with FairLine::release(). Returns how many.
        std::size_t hand_over();

        std::size_t turns_held() const;
        std::size_t turns_waited() const;

    private:
        friend class FairLine;
        std::shared_ptr<State> state_;
        const std::size_t units_;
        std::function<void()> granted_;
        // Guarded by the line's lock.
        std::size_t wanted_ = 0;
        std::size_t held_ = 0;
        std::size_t held_kept_ = 0;  // part of held_
        std::uint64_t since_ = 0;
        bool behind_ = false;
    };

    // Units that no place holds (handed over) come back; the first places in line get them.
    void release(std::size_t units) noexcept;

    std::size_t capacity() const;  // the units for all, kept ones apart
    std::size_t kept() const;
    std::size_t taken() const;    // held or handed over, kept ones included
    std::size_t waiting() const;  // places in line

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::util
