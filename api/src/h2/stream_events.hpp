#pragma once
// What arrived on the streams of a connection during one step of the HTTP/2 session, in order.
// The session's callbacks only record these; the dispatcher applies them afterwards. Header and
// body bytes are copied into the batch, so the events stay valid until the batch is cleared.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmarsh::api::h2 {

// A slice of the batch's byte store.
struct ByteRange {
    std::size_t offset = 0;
    std::size_t size = 0;
};

struct StreamBegun {
    std::int32_t stream_id;
};
// A field of the request headers or of the request trailers.
struct HeaderField {
    std::int32_t stream_id;
    ByteRange name;
    ByteRange value;
};
// The request headers are complete (not sent for trailers).
struct HeadersEnded {
    std::int32_t stream_id;
};
struct DataReceived {
    std::int32_t stream_id;
    ByteRange bytes;
};
// The client has sent its whole request.
struct RequestEnded {
    std::int32_t stream_id;
};
// The stream is gone: answered, reset by the client, or torn down by a protocol error.
struct StreamClosed {
    std::int32_t stream_id;
};

using StreamEvent = std::variant<StreamBegun, HeaderField, HeadersEnded, DataReceived, RequestEnded, StreamClosed>;

class StreamEvents {
public:
    void clear();

    void add(const StreamEvent& event) { events_.push_back(event); }
    // Copies `bytes` into the batch.
    ByteRange keep(std::span<const std::uint8_t> bytes);

    std::span<const StreamEvent> list() const { return events_; }
    std::span<const std::uint8_t> bytes(ByteRange range) const;
    std::string_view text(ByteRange range) const;

private:
    std::vector<StreamEvent> events_;
    std::vector<std::uint8_t> store_;
};

}  // namespace quillmarsh::api::h2
