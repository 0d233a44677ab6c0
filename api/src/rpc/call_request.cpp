#include "rpc/call_request.hpp"

#include "rpc/grpc_timeout.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace quillmarsh::api::rpc {

namespace {

Answer unimplemented_path() { return Answer::failure(Status{StatusCode::Unimplemented, {}}); }

Answer compressed_request(const std::string& encoding)
{
    return Answer::failure(
        Status{StatusCode::Unimplemented, "Content is compressed with `" + encoding + "` which isn't supported"},
        {{"grpc-accept-encoding", "identity"}});
}

}  // namespace

void CallRequest::add_header(std::string_view name, std::string_view value)
{
    if (name.starts_with(':')) {
        if (name == ":path" && path_.empty()) {
            path_ = value;
        }
        // Pseudo-headers stop here and never reach the metadata; of them only the first non-empty
        // :path is kept.
        return;
    }
    if (name == "grpc-encoding" && !encoding_) {
        encoding_ = std::string(value);
    } else if (name == "grpc-timeout" && !timeout_) {
        timeout_ = parse_grpc_timeout(value);
    }
    metadata_.emplace_back(name, value);
}

// The path is routed here alone: the router's label goes with the call to its metrics. A router
// that throws fails this call alone, which is then counted as a call to no service.
std::optional<Answer> CallRequest::headers_complete(const Router& router)
{
    Route route;
    try {
        route = router.route(path_);
    } catch (const std::exception& error) {
        return Answer::failure(Status{StatusCode::Internal, error.what()});
    }
    handler_ = std::move(route.handler);
    label_ = route.label;
    if (!handler_) {
        return unimplemented_path();
    }
    if (encoding_ && *encoding_ != "identity") {
        return compressed_request(*encoding_);
    }
    return std::nullopt;
}

std::optional<Answer> CallRequest::add_body(std::span<const std::uint8_t> bytes)
{
    deframer_.push(bytes);
    for (;;) {
        auto event = deframer_.next();
        if (std::holds_alternative<Deframer::NeedMore>(event)) {
            return std::nullopt;
        }
        if (auto* failure = std::get_if<Deframer::Failure>(&event)) {
            return Answer::failure(std::move(failure->status));
        }
        // The first message becomes the request; the handler decodes and drops later ones.
        if (auto error = handler_->decode(std::get<Deframer::Message>(event).bytes)) {
            return Answer::failure(Status{StatusCode::Internal, "failed to decode Protobuf message: " + *error});
        }
        ++decoded_messages_;
    }
}

std::optional<Answer> CallRequest::end_of_body() const
{
    if (auto failure = deframer_.finish()) {
        return Answer::failure(std::move(*failure));
    }
    return std::nullopt;
}

}  // namespace quillmarsh::api::rpc
