#pragma once
// Splits a gRPC request body into its length-prefixed messages: bytes in, events out. Knows
// nothing of sockets, so it is tested with byte fixtures.

#include "rpc/message_limits.hpp"
#include "rpc/status.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace quillmarsh::api::rpc {

class Deframer {
public:
    struct NeedMore {};
    struct Message {
        std::span<const std::uint8_t> bytes;  // valid until the next push()
    };
    struct Failure {
        Status status;
    };
    using Event = std::variant<NeedMore, Message, Failure>;

    explicit Deframer(std::size_t max_message_bytes = max_request_message_bytes);

    // Adds body bytes; call next() until it returns NeedMore (or a Failure) before pushing again.
    void push(std::span<const std::uint8_t> bytes);

    // The next complete message, NeedMore, or the failure that ends the body. A failure is final.
    Event next();

    // The body has ended: a failure if it stopped inside a frame or held no message at all.
    std::optional<Status> finish() const;

    bool failed() const { return failed_; }

    // Bytes pushed and not yet returned in a message.
    std::size_t buffered_bytes() const { return buffer_.size() - offset_; }
    // The memory the buffer takes: its capacity, which stays between messages.
    std::size_t held_bytes() const { return buffer_.capacity(); }
    // Gives the buffer's memory back: for a body that has ended.
    void drop_buffer();

private:
    Event fail(StatusCode code, std::string message);
    // Room for `arriving` more bytes (see deframer.cpp).
    void grow_for(std::size_t arriving);

    std::size_t max_message_bytes_;
    std::vector<std::uint8_t> buffer_;
    std::size_t offset_ = 0;
    bool messages_seen_ = false;
    bool failed_ = false;
};

}  // namespace quillmarsh::api::rpc
