#pragma once
// Gives the memory of a burst of calls back to the system once the server is idle again. glibc
// keeps the chunks freed in its per-thread arenas, so without this a burst's peak stays resident.

#include "server/workers.hpp"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::api::server {

// Once a second: when no call is in flight and calls were placed since the last look, trim the
// heap. `workers` must outlive the coroutine.
boost::asio::awaitable<void> trim_memory_when_idle(const Workers& workers);

}  // namespace quillmarsh::api::server
