/*
 * Adds one to a worker's load for as long as a place lives; a move nulls the source's pointer, so
 * the count is taken back only once.
 */
#include "rpc/call_place.hpp"

#include <utility>

namespace quillmarsh::api::rpc {

CallPlace::CallPlace(WorkerExecutor executor, std::atomic<std::size_t>* load) noexcept
    : executor_(std::move(executor)), load_(load)
{
    if (load_) {
        load_->fetch_add(1, std::memory_order_relaxed);
    }
}

CallPlace::CallPlace(CallPlace&& other) noexcept : executor_(other.executor_), load_(other.load_)
{
    other.load_ = nullptr;
}

CallPlace::~CallPlace()
{
    if (load_) {
        load_->fetch_sub(1, std::memory_order_relaxed);
    }
}

}  // namespace quillmarsh::api::rpc
