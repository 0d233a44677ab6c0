// blocks: the hourly "_418" and "_429" block lists of the hours before the current one, whole.

#include "queries/client_stats.hpp"
#include "queries/store_access.hpp"
#include "queries/store_commands.hpp"
#include "wire/block_type.hpp"

#include "quillmarsh/redis/client_key.hpp"
#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/util/memory_charge.hpp"

#include <algorithm>
#include <utility>

namespace quillmarsh::api::queries {
namespace {

bool selects(const std::vector<std::int32_t>& type_filter, std::int32_t kind)
{
    return type_filter.empty() || std::find(type_filter.begin(), type_filter.end(), kind) != type_filter.end();
}

// Each hour costs up to two commands, so an unbounded look-back would tie up the store and the call
// for as long as the client likes; it is refused before anything is read.
void check_hours_back(std::uint32_t hours_back)
{
    if (hours_back > ClientStats::max_hours_back) {
        throw service::InvalidArgument("hours_back must be at most " + std::to_string(ClientStats::max_hours_back)
                                       + " (366 days), got " + std::to_string(hours_back));
    }
}

// The entry's own bytes charged beside its members, which were charged as they were read.
void append(wire::BlockQueryResult& result, wire::BlockTpResult entry, util::MemoryCharge& held)
{
    const std::size_t capacity = result.results.capacity();
    held.add(util::text_heap_bytes(entry.key));
    result.results.push_back(std::move(entry));
    held.add((result.results.capacity() - capacity) * sizeof(wire::BlockTpResult));
}

}  // namespace

boost::asio::awaitable<wire::BlockQueryResult> ClientStats::blocks(wire::BlockRequest request, service::CallMetadata,
                                                                   std::shared_ptr<util::CallMemory> memory) const
{
    check_hours_back(request.hours_back);
    redis::StoreClient store = store_client_from_config(memory);
    util::MemoryCharge held(std::move(memory));
    redis::StoreConnection connection = co_await redis::StoreConnection::open(std::move(store));
    const redis::LocalMoment at = current_moment();
    const bool list_418 = selects(request.type_filter, wire::block_418.block_type);
    const bool list_429 = selects(request.type_filter, wire::block_429.block_type);

    wire::BlockQueryResult result;
    // The current hour is still filling up; hours_back N reads the N - 1 hours before it.
    for (std::uint32_t h = 1; h < request.hours_back; ++h) {
        const redis::HourBlockKeys keys = redis::hour_block_keys(at.shifted_back(std::chrono::hours(h)));
        if (list_418) {
            wire::BlockTpResult entry{wire::block_418.block_type, keys.code_418_key, {}};
            entry.members = co_await connection.counts_list(block_list_command(keys.code_418_key), held);
            append(result, std::move(entry), held);
        }
        if (list_429) {
            wire::BlockTpResult entry{wire::block_429.block_type, keys.code_429_key, {}};
            entry.members = co_await connection.counts_list(block_list_command(keys.code_429_key), held);
            append(result, std::move(entry), held);
        }
    }
    held.keep();  // the answer is encoded after this returns
    co_return result;
}

}  // namespace quillmarsh::api::queries
