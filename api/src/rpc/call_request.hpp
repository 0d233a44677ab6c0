#pragma once
// The request side of one unary call: its headers, routing, the encoding check, the deframed body
// and its decoding. Pure: the dispatcher feeds it what arrived and answers what it refuses.

#include "rpc/answer.hpp"
#include "rpc/deframer.hpp"
#include "rpc/router.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmarsh::api::rpc {

class CallRequest {
public:
    // A header of the request or of its trailers; trailers are merged into the metadata.
    void add_header(std::string_view name, std::string_view value);

    // The request headers are complete: routes the path and checks the encoding.
    std::optional<Answer> headers_complete(const Router& router);
    // Where the router placed the path, once headers_complete() has routed it.
    const RouteLabel& route_label() const { return label_; }

    // Body bytes: deframes them and decodes every complete message.
    std::optional<Answer> add_body(std::span<const std::uint8_t> bytes);

    // The body has ended; nullopt means the operation may run.
    std::optional<Answer> end_of_body() const;

    // Request messages decoded so far.
    std::uint64_t decoded_messages() const { return decoded_messages_; }

    // Body bytes waiting for the rest of their message.
    std::size_t buffered_bytes() const { return deframer_.buffered_bytes(); }
    // The memory the body's buffer takes (its capacity).
    std::size_t held_bytes() const { return deframer_.held_bytes(); }
    // The body has ended and been decoded: its buffer is not needed any more.
    void drop_body_buffer() { deframer_.drop_buffer(); }

    std::optional<std::chrono::nanoseconds> timeout() const { return timeout_; }
    std::unique_ptr<UnaryHandler> take_handler() { return std::move(handler_); }
    CallMetadata take_metadata() { return std::move(metadata_); }

private:
    std::string path_;
    std::optional<std::string> encoding_;
    std::optional<std::chrono::nanoseconds> timeout_;
    CallMetadata metadata_;
    std::unique_ptr<UnaryHandler> handler_;
    RouteLabel label_;
    Deframer deframer_;
    std::uint64_t decoded_messages_ = 0;
};

}  // namespace quillmarsh::api::rpc
