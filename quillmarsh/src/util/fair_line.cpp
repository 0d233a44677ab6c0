#include "quillmarsh/util/fair_line.hpp"

#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace quillmarsh::util {

namespace {

// Behind, turns held, waiting since, the place: the line's order, next first.
using Key = std::tuple<bool, std::size_t, std::uint64_t, FairLine::Place*>;

// The wake-ups of the places granted a turn, run once the line's lock is let go.
using Wakeups = std::vector<std::function<void()>>;

void wake(Wakeups& wakeups)
{
    for (auto& granted : wakeups) {
        try {
            granted();
        } catch (...) {
            // No memory to post the wake-up: the place holds its turn until its party goes.
        }
    }
}

}  // namespace

struct FairLine::State {
    State(std::size_t units, std::size_t kept) : units(units), kept(kept), free(units), kept_free(kept) {}

    const std::size_t units;
    const std::size_t kept;
    mutable std::mutex mutex;  // guards everything below and the places' counts
    std::size_t free;
    std::size_t kept_free;
    std::uint64_t arrivals = 0;
    std::set<Key> line;

    static Key key_of(Place& place) { return {place.behind_, place.held_, place.since_, &place}; }

    void leave(Place& place)
    {
        if (place.wanted_ > 0) {
            line.erase(key_of(place));
        }
    }

    void enter(Place& place)
    {
        if (place.wanted_ > 0) {
            line.insert(key_of(place));
        }
    }

    // Grants turns from the head of the line while they fit; `quiet` is told nothing of its own
    // grant (it takes it at once), whose count is returned.
    std::size_t serve(Wakeups& wakeups, const Place* quiet = nullptr)
    {
        std::size_t quiet_grants = 0;
        while (!line.empty()) {
            Place& next = *std::get<Place*>(*line.begin());
            const bool from_kept = next.units_ > free;
            if (from_kept && (next.held_ > 0 || next.behind_ || next.units_ > kept_free)) {
                return quiet_grants;  // the head holds back those behind it
            }
            leave(next);
            --next.wanted_;
            ++next.held_;
            if (from_kept) {
                ++next.held_kept_;
                kept_free -= next.units_;
            } else {
                free -= next.units_;
            }
            enter(next);
            if (&next == quiet) {
                ++quiet_grants;
            } else if (next.granted_) {
                wakeups.push_back(next.granted_);
            }
        }
        return quiet_grants;
    }
};

FairLine::FairLine(std::size_t units, std::size_t kept) : state_(std::make_shared<State>(units, kept)) {}

FairLine::~FairLine()
{
    // What the places waiting would be woken with may own them (a waiter's handler): let it go
    // outside the lock.
    Wakeups forgotten;
    {
        const std::lock_guard lock(state_->mutex);
        for (const Key& key : state_->line) {
            forgotten.push_back(std::exchange(std::get<Place*>(key)->granted_, {}));
        }
    }
}

void FairLine::release(std::size_t units) noexcept
{
    Wakeups wakeups;
    {
        const std::lock_guard lock(state_->mutex);
        state_->free += units;
        state_->serve(wakeups);
    }
    wake(wakeups);
}

std::size_t FairLine::capacity() const { return state_->units; }

std::size_t FairLine::kept() const { return state_->kept; }

std::size_t FairLine::taken() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->units - state_->free + state_->kept - state_->kept_free;
}

std::size_t FairLine::waiting() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->line.size();
}

// ---- Place -----------------------------------------------------------------------------------

FairLine::Place::Place(const FairLine& line, std::size_t units_per_turn, std::function<void()> granted)
    : state_(line.state_), units_(units_per_turn), granted_(std::move(granted))
{}

FairLine::Place::~Place()
{
    Wakeups wakeups;
    {
        const std::lock_guard lock(state_->mutex);
        state_->leave(*this);
        wanted_ = 0;
        state_->kept_free += held_kept_ * units_;
        state_->free += (held_ - held_kept_) * units_;
        held_ = 0;
        held_kept_ = 0;
        state_->serve(wakeups);
    }
    wake(wakeups);
}

bool FairLine::Place::take_or_wait()
{
    Wakeups wakeups;
    bool taken = false;
    {
        const std::lock_guard lock(state_->mutex);
        state_->leave(*this);
        if (wanted_++ == 0) {
            since_ = state_->arrivals++;
        }
        state_->enter(*this);
        taken = state_->serve(wakeups, this) > 0;
    }
    wake(wakeups);
    return taken;
}

bool FairLine::Place::withdraw()
{
    Wakeups wakeups;
    {
        const std::lock_guard lock(state_->mutex);
        if (wanted_ == 0) {
            return false;
        }
        state_->leave(*this);
        --wanted_;
        state_->enter(*this);
        state_->serve(wakeups);  // it may have held back those behind it
    }
    wake(wakeups);
    return true;
}

void FairLine::Place::give_back()
{
    Wakeups wakeups;
    {
        const std::lock_guard lock(state_->mutex);
        if (held_ == 0) {
            return;
        }
        state_->leave(*this);
        --held_;
        if (held_kept_ > 0) {
            --held_kept_;
            state_->kept_free += units_;
        } else {
            state_->free += units_;
        }
        state_->enter(*this);
        state_->serve(wakeups);
    }
    wake(wakeups);
}

void FairLine::Place::set_behind(bool behind)
{
    Wakeups wakeups;
    {
        const std::lock_guard lock(state_->mutex);
        if (behind_ == behind) {
            return;
        }
        state_->leave(*this);
        behind_ = behind;
        state_->enter(*this);
        state_->serve(wakeups);
    }
    wake(wakeups);
}

std::size_t FairLine::Place::hand_over()
{
    const std::lock_guard lock(state_->mutex);
    state_->leave(*this);
    const std::size_t handed = (held_ - held_kept_) * units_;
    held_ = held_kept_;
    state_->enter(*this);
    return handed;
}

std::size_t FairLine::Place::turns_held() const
{
    const std::lock_guard lock(state_->mutex);
    return held_;
}

std::size_t FairLine::Place::turns_waited() const
{
    const std::lock_guard lock(state_->mutex);
    return wanted_;
}

}  // namespace quillmarsh::util
