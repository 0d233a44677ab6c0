#pragma once
// What the front asks of a service: a path is routed to a handler that decodes the request
// messages the front has deframed and then runs the operation.

#include "front/status.hpp"
#include "wire/call_metadata.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::api::front {

// How an operation ends: a response message followed by status 0 in the trailers, or a failure status.
struct UnaryOutcome {
    Status status;                      // Ok: `message` is sent, then trailers with status 0
    std::vector<std::uint8_t> message;  // the encoded response, without the message prefix
    bool status_in_trailers = false;    // a failure sent after response headers instead of headers-only

    static UnaryOutcome respond(std::vector<std::uint8_t> encoded) { return {{}, std::move(encoded), false}; }
    static UnaryOutcome fail(Status status) { return {std::move(status), {}, false}; }
    static UnaryOutcome fail_in_trailers(Status status) { return {std::move(status), {}, true}; }
};

// One call of one method: created by the router for each call to a served path.
class UnaryHandler {
public:
    virtual ~UnaryHandler() = default;

    // Decodes one request message. The first one decoded becomes the request; later ones are
    // decoded and dropped. Returns the decoder's description on failure.
    virtual std::optional<std::string> decode(std::span<const std::uint8_t> message) = 0;

    // Runs the operation on the request; called once the request is complete, on the call's
    // worker, and cancelled (terminal cancellation) when the deadline passes, the client resets the
    // stream or the connection closes. The front keeps this object alive until it returns.
    virtual boost::asio::awaitable<UnaryOutcome> invoke(CallMetadata metadata) = 0;
};

class Router {
public:
    virtual ~Router() = default;
    // The path prefix of the service this router serves; any other path gets status 12.
    virtual std::string_view path_prefix() const = 0;
    // A handler for a served method path (exact, case-sensitive), or nullptr: status 12.
    virtual std::unique_ptr<UnaryHandler> route(std::string_view path) const = 0;
};

}  // namespace quillmarsh::api::front
