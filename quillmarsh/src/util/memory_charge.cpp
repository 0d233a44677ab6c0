#include "quillmarsh/util/memory_charge.hpp"

#include <utility>

namespace quillmarsh::util {
namespace {

// A hash map node holding a string and a count is 56 bytes, 64 as allocated; its share of the
// bucket array is about 8 more.
constexpr std::size_t map_entry_overhead = 72;

}  // namespace

std::size_t text_heap_bytes(const std::string& text) noexcept
{
    // Short texts live inside the string; longer ones take their capacity and a terminator.
    constexpr std::size_t inline_capacity = 15;
    return text.capacity() > inline_capacity ? text.capacity() + 1 : 0;
}

std::size_t map_entry_bytes(const std::string& key) noexcept { return map_entry_overhead + text_heap_bytes(key); }

std::size_t text_list_bytes(const std::vector<std::string>& texts) noexcept
{
    std::size_t bytes = texts.capacity() * sizeof(std::string);
    for (const std::string& text : texts) {
        bytes += text_heap_bytes(text);
    }
    return bytes;
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : memory_(std::move(other.memory_)), charged_(std::exchange(other.charged_, 0)),
      gathered_(std::exchange(other.gathered_, 0))
{}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept
{
    if (this != &other) {
        clear();
        memory_ = std::move(other.memory_);
        charged_ = std::exchange(other.charged_, 0);
        gathered_ = std::exchange(other.gathered_, 0);
    }
    return *this;
}

void MemoryCharge::add(std::size_t bytes)
{
    gathered_ += bytes;
    if (gathered_ >= gather_step) {
        flush();
    }
}

void MemoryCharge::flush()
{
    if (gathered_ == 0) {
        return;
    }
    const std::size_t bytes = std::exchange(gathered_, 0);
    if (memory_) {
        memory_->charge(bytes);  // throws before anything is charged
    }
    charged_ += bytes;
}

void MemoryCharge::resize(std::size_t bytes)
{
    gathered_ = 0;
    if (memory_) {
        memory_->resize(charged_, bytes);
    }
    charged_ = bytes;
}

void MemoryCharge::require_room(std::size_t bytes)
{
    if (!memory_) {
        return;
    }
    memory_->check();  // a failed call learns it here as at any charge
    flush();
    if (bytes > memory_->room_under_cap()) {
        // The cap's own path: the call is failed, counted and aborted as for any charge past it.
        memory_->charge(bytes);
        memory_->release(bytes);  // reached only if the call released meanwhile: nothing is held
    }
}

void MemoryCharge::clear() noexcept
{
    if (memory_) {
        memory_->release(charged_);
    }
    charged_ = 0;
    gathered_ = 0;
}

void MemoryCharge::keep()
{
    flush();
    charged_ = 0;
}

}  // namespace quillmarsh::util
