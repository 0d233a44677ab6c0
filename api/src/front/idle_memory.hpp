#pragma once
// Gives the memory of a burst of calls back to the system once the server is idle again. glibc
// keeps the chunks freed in its per-thread arenas, so without this a burst's peak stays resident.

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::api::front {

// Held by every call while it exists.
class CallInFlight {
public:
    CallInFlight();
    ~CallInFlight();
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
};

// Once a second: when no call is in flight and calls ended since the last look, trim the heap.
boost::asio::awaitable<void> trim_memory_when_idle();

}  // namespace quillmarsh::api::front
