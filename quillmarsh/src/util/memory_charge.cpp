#include "quillmarsh/util/memory_charge.hpp"

#include <utility>

namespace quillmarsh::util {
namespace {

// What glibc's allocator takes for a request of `bytes`: a chunk of the request and its 8-byte
// header, rounded up to 16 bytes, at least 32. Charging the request alone left a heap of small
// texts and map nodes a fifth larger than the account said.
constexpr std::size_t allocated_bytes(std::size_t bytes) noexcept
{
    constexpr std::size_t header = 8;
    constexpr std::size_t alignment = 16;
    constexpr std::size_t least = 32;
    const std::size_t chunk = (bytes + header + alignment - 1) / alignment * alignment;
    return chunk < least ? least : chunk;
}

// A hash map node holding a string and a count is 56 bytes, a 64-byte chunk; its share of the
// bucket array is one to two 8-byte slots (the array doubles as the map grows), 16 bytes counted.
constexpr std::size_t map_entry_overhead = allocated_bytes(56) + 16;

}  // namespace

std::size_t text_heap_bytes(const std::string& text) noexcept
{
    // Short texts live inside the string; longer ones take their capacity and a terminator.
    constexpr std::size_t inline_capacity = 15;
    return text.capacity() > inline_capacity ? allocated_bytes(text.capacity() + 1) : 0;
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
