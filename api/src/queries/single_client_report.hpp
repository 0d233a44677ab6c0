#pragma once
// One client's report: what get answers, and what top and over list for each ranked client.

#include "wire/messages.hpp"

#include "quillmarsh/redis/local_moment.hpp"
#include "quillmarsh/redis/store_client.hpp"
#include "quillmarsh/util/memory_charge.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quillmarsh::api::queries {

// The five whole minutes of tallies before `at` and the virtual hosts of the 300 seconds up to it,
// read over one connection made from `store` (its read buffers charged to `store.memory`). What
// the report holds is added to `held` as it is read, for the caller to keep beside the report.
boost::asio::awaitable<wire::SingleClientResponse>
single_client_report(redis::StoreClient store, std::string client, redis::LocalMoment at, util::MemoryCharge& held);

}  // namespace quillmarsh::api::queries
