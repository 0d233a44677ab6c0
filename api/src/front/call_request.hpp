#pragma once
// The request side of one unary call: its headers, routing, the encoding check, the deframed body
// and its decoding. Pure: the connection feeds it what arrived and answers what it refuses.

#include "front/deframer.hpp"
#include "front/status.hpp"
#include "front/unary_call.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmarsh::api::front {

inline constexpr std::string_view served_path_prefix = "/trafficstats.ClientData/";

// A call that ends before its operation runs: answered with response headers alone.
struct Refusal {
    Status status;
    Metadata headers;  // extra response headers, e.g. "grpc-accept-encoding"
};

class CallRequest {
public:
    // A header of the request or of its trailers; trailers are merged into the metadata.
    void add_header(std::string_view name, std::string_view value);

    // The request headers are complete: routes the path and checks the encoding.
    std::optional<Refusal> headers_complete(const Router& router);

    // Body bytes: deframes them and decodes every complete message.
    std::optional<Refusal> add_body(std::span<const std::uint8_t> bytes);

    // The body has ended; nullopt means the operation may run.
    std::optional<Refusal> end_of_body() const;

    std::optional<std::chrono::nanoseconds> timeout() const { return timeout_; }
    std::unique_ptr<UnaryCall> take_handler() { return std::move(handler_); }
    Metadata take_metadata() { return std::move(metadata_); }

private:
    std::string path_;
    std::optional<std::string> encoding_;
    std::optional<std::chrono::nanoseconds> timeout_;
    Metadata metadata_;
    std::unique_ptr<UnaryCall> handler_;
    Deframer deframer_;
};

}  // namespace quillmarsh::api::front
