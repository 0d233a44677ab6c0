#include "rpc/deframer.hpp"

#include "rpc/message_prefix.hpp"

#include <algorithm>
#include <string>

namespace quillmarsh::api::rpc {

Deframer::Deframer(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

void Deframer::push(std::span<const std::uint8_t> bytes)
{
    if (failed_) {
        return;
    }
    // Drop what earlier events consumed; the capacity stays, so steady traffic does not allocate.
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    grow_for(bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Doubling, as a vector grows, by at most 256 KiB a step, and never past the end of the message
// whose prefix is in: the buffer takes at most twice what arrived (and 256 KiB beyond it), a
// message ends in a buffer of its own size, and a 4 MiB message is copied about 34 MiB on the
// way. Only what arrived counts: a prefix that declares 4 MiB reserves nothing.
void Deframer::grow_for(std::size_t arriving)
{
    constexpr std::size_t largest_step = 256 * 1024;
    const std::size_t needed = buffer_.size() + arriving;
    if (needed <= buffer_.capacity()) {
        return;
    }
    std::size_t grown = std::max(needed, std::min(2 * buffer_.capacity(), needed + largest_step));
    if (buffered_bytes() >= message_prefix_bytes) {
        const auto prefix = read_message_prefix(std::span(buffer_).subspan(offset_).first<message_prefix_bytes>());
        const std::size_t message_end = offset_ + message_prefix_bytes + prefix.length;
        if (prefix.length <= max_message_bytes_ && message_end >= needed) {
            grown = std::min(grown, message_end);
        }
    }
    buffer_.reserve(grown);
}

void Deframer::drop_buffer()
{
    std::vector<std::uint8_t>().swap(buffer_);
    offset_ = 0;
}

Deframer::Event Deframer::next()
{
    if (failed_ || buffered_bytes() < message_prefix_bytes) {
        return NeedMore{};
    }
    const auto prefix = read_message_prefix(std::span(buffer_).subspan(offset_).first<message_prefix_bytes>());
    const std::uint8_t flag = prefix.flag;
    if (flag == 1) {
        return fail(StatusCode::Internal,
                    "protocol error: received message with compressed-flag but no grpc-encoding was specified");
    }
    if (flag != 0) {
        return fail(StatusCode::Internal,
                    "protocol error: received message with invalid compression flag: " + std::to_string(flag)
                        + " (valid flags are 0 and 1), while sending request");
    }
    // Checked on the declared length, before any of the body is buffered.
    const std::size_t length = prefix.length;
    if (length > max_message_bytes_) {
        return fail(StatusCode::OutOfRange, "Error, decoded message length too large: found " + std::to_string(length)
                                                + " bytes, the limit is: " + std::to_string(max_message_bytes_)
                                                + " bytes");
    }
    // The offset has not moved yet, so the same prefix is read again on the next call. With gRPC's
    // 5-byte prefix and a length of 10, nothing is returned until 15 bytes are there.
    if (buffered_bytes() < message_prefix_bytes + length) {
        return NeedMore{};
    }
    // The message is a view into the buffer, not a copy; only the offset advances, and the bytes
    // stay until push() drops them. A length of 0 gives an empty message that still counts as
    // seen.
    const std::span<const std::uint8_t> message(buffer_.data() + offset_ + message_prefix_bytes, length);
    offset_ += message_prefix_bytes + length;
    messages_seen_ = true;
    return Message{message};
}

std::optional<Status> Deframer::finish() const
{
    // next() has already returned this failure, so it is not reported a second time.
    if (failed_) {
        return std::nullopt;
    }
    if (buffered_bytes() > 0) {
        return Status{StatusCode::Internal, "Unexpected EOF decoding stream."};
    }
    if (!messages_seen_) {
        return Status{StatusCode::Internal, "Missing request message."};
    }
    return std::nullopt;
}

Deframer::Event Deframer::fail(StatusCode code, std::string message)
{
    failed_ = true;
    drop_buffer();
    return Failure{Status{code, std::move(message)}};
}

}  // namespace quillmarsh::api::rpc
