#include "h2/stream_events.hpp"

namespace quillmarsh::api::h2 {

namespace {

// A batch that once held a large header block or many frames does not keep that much for good.
constexpr std::size_t kept_store_capacity = 64 * 1024;

}  // namespace

void StreamEvents::clear()
{
    events_.clear();
    store_.clear();
    if (store_.capacity() > kept_store_capacity) {
        store_.shrink_to_fit();
    }
}

ByteRange StreamEvents::keep(std::span<const std::uint8_t> bytes)
{
    const ByteRange range{store_.size(), bytes.size()};
    store_.insert(store_.end(), bytes.begin(), bytes.end());
    return range;
}

std::span<const std::uint8_t> StreamEvents::bytes(ByteRange range) const
{
    return std::span<const std::uint8_t>(store_).subspan(range.offset, range.size);
}

std::string_view StreamEvents::text(ByteRange range) const
{
    return {reinterpret_cast<const char*>(store_.data()) + range.offset, range.size};
}

}  // namespace quillmarsh::api::h2
