#pragma once
// One part of a call's working memory with one owner (a read buffer, a tally, a report): charged
// to the call as it grows and given back when its owner lets it go. Small growths are gathered and
// charged together, so that folding a reply of many small elements does not charge each one.

#include "quillmarsh/util/memory_account.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::util {

class MemoryCharge {
public:
    // Growth charged once this much has gathered: the call's own figure lags by less.
    static constexpr std::size_t gather_step = 16 * 1024;

    MemoryCharge() = default;  // counted, charged to no call (tools, tests)
    explicit MemoryCharge(std::shared_ptr<CallMemory> memory) : memory_(std::move(memory)) {}
    MemoryCharge(MemoryCharge&& other) noexcept;
    MemoryCharge& operator=(MemoryCharge&& other) noexcept;
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;
    ~MemoryCharge() { clear(); }

    // Grows by `bytes`. Throws MemoryExhausted when the call may not grow: what could not be
    // charged is then not held.
    void add(std::size_t bytes);
    // Charges what has gathered.
    void flush();
    // Holds exactly `bytes`, charged at once: for a buffer whose size is known after each step.
    void resize(std::size_t bytes);
    // Fails the call as a charge past its cap does (MemoryExhausted) when what it holds, with
    // what has gathered here, and `bytes` more would pass the cap; charges nothing. For growth
    // known to come before it arrives: a reply whose declared length alone is more than the call
    // may take is refused at its header, not after seconds of reading toward the cap.
    void require_room(std::size_t bytes);
    // Gives everything back.
    void clear() noexcept;
    // Leaves what is held charged to the call until the call's memory goes: for the answer, which
    // outlives the code that built it. Holds nothing afterwards.
    void keep();

    std::size_t held() const noexcept { return charged_ + gathered_; }
    const std::shared_ptr<CallMemory>& memory() const noexcept { return memory_; }

private:
    std::shared_ptr<CallMemory> memory_;
    std::size_t charged_ = 0;   // told to the call
    std::size_t gathered_ = 0;  // not yet told
};

// What the parts of a container cost, as charged: a text's heap bytes beyond the string itself, a
// hash map entry keyed by a text (its node, its share of the buckets and its key's heap bytes),
// and a list of texts (its slots and their heap bytes). Heap blocks count as the allocator's
// chunks, header and rounding included.
std::size_t text_heap_bytes(const std::string& text) noexcept;
std::size_t map_entry_bytes(const std::string& key) noexcept;
std::size_t text_list_bytes(const std::vector<std::string>& texts) noexcept;

}  // namespace quillmarsh::util
