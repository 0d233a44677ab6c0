/*
 * Prints how a cancelled coroutine ended, and builds the timed condition that tells cancel_when()
 * when to cancel.
 */
#include "support/cancellation.hpp"

#include <memory>
#include <optional>
#include <ostream>

namespace qm_test {

std::ostream& operator<<(std::ostream& out, Ending ending)
{
    switch (ending) {
        case Ending::Aborted: return out << "aborted";
        case Ending::Returned: return out << "returned although cancelled";
        case Ending::Failed: return out << "failed with something else than the cancellation";
        case Ending::BeforeCancel: return out << "ended before it could be cancelled";
        case Ending::StillRunning: return out << "still running after it was cancelled";
    }
    return out << "?";
}

std::function<bool()> after(std::chrono::milliseconds wait)
{
    // Shared by all copies of the returned function, since std::function may copy it. Empty until
    // the first question, which starts the clock and so answers false for a positive `wait`.
    auto start = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [start, wait] {
        const auto now = std::chrono::steady_clock::now();
        if (!*start) {
            *start = now;
        }
        return now - **start >= wait;
    };
}

}  // namespace qm_test
