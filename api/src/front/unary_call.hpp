#pragma once
// What the front asks of a service: a path is routed to a unary call object that decodes the
// request messages the front has deframed and then runs the operation.

#include "front/status.hpp"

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

using Metadata = std::vector<std::pair<std::string, std::string>>;

// How a call ends: a response message followed by status 0 in the trailers, or a failure status.
struct UnaryOutcome {
    Status status;                       // Ok: `message` is sent, then trailers with status 0
    std::vector<std::uint8_t> message;   // the encoded response, without the 5-byte frame prefix
    bool status_in_trailers = false;     // a failure sent after response headers instead of headers-only

    static UnaryOutcome respond(std::vector<std::uint8_t> encoded) { return {{}, std::move(encoded), false}; }
    static UnaryOutcome fail(Status status) { return {std::move(status), {}, false}; }
    static UnaryOutcome fail_in_trailers(Status status) { return {std::move(status), {}, true}; }
};

class UnaryCall {
public:
    virtual ~UnaryCall() = default;

    // Decodes one request message. The first one decoded becomes the request; later ones are
    // decoded and dropped. Returns the decoder's description on failure.
    virtual std::optional<std::string> decode(std::span<const std::uint8_t> message) = 0;

    // Runs the operation on the request; called once the request is complete. Runs on a strand of
    // its own and is cancelled (terminal cancellation) when the deadline passes, the client resets
    // the stream or the connection closes. The front keeps this object alive until it returns.
    virtual boost::asio::awaitable<UnaryOutcome> invoke(Metadata metadata) = 0;
};

class Router {
public:
    virtual ~Router() = default;
    // A call object for a served method path (exact, case-sensitive), or nullptr: status 12.
    virtual std::unique_ptr<UnaryCall> route(std::string_view path) const = 0;
};

}  // namespace quillmarsh::api::front
