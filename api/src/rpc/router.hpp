#pragma once
// What the gRPC layer asks of a service: a path is routed to a handler that decodes the request
// messages the layer has deframed and then runs the operation.

#include "rpc/answer.hpp"
#include "rpc/call_metadata.hpp"

#include "quillmarsh/util/memory_account.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::api::rpc {

// One call of one method: created by the router for each call to a served path.
class UnaryHandler {
public:
    virtual ~UnaryHandler() = default;

    // Decodes one request message. The first one decoded becomes the request; later ones are
    // decoded and dropped. Returns the decoder's description on failure.
    virtual std::optional<std::string> decode(std::span<const std::uint8_t> message) = 0;

    // Runs the operation on the request; called once the request is complete (at least one
    // message decoded), on the call's worker, and cancelled (terminal cancellation) when the
    // deadline passes, the client resets the stream or the connection closes. The layer keeps this
    // object alive until it returns. `memory` is the call's working memory, for the operation to
    // charge what it builds (the layer charges the encoded answer); it fails the call when the
    // process runs out.
    virtual boost::asio::awaitable<Answer> invoke(CallMetadata metadata, std::shared_ptr<util::CallMemory> memory) = 0;
};

// Where a request path leads, as its router decided it once per call: the label says which row of
// the call metrics counts it, so the path is not looked at again.
struct RouteLabel {
    static constexpr std::size_t no_method = static_cast<std::size_t>(-1);
    // A method the router names: the index of its path in the router's method_paths().
    std::size_t method = no_method;
    // Otherwise the prefix of the service the path lies under (the router's own path_prefix(),
    // which it outlives); empty for a path under none.
    std::string_view service_prefix;
};

struct Route {
    std::unique_ptr<UnaryHandler> handler;  // nullptr: the path is not served, status 12
    RouteLabel label;
};

class Router {
public:
    virtual ~Router() = default;
    // The path prefix of the service this router serves; any other path gets status 12.
    virtual std::string_view path_prefix() const = 0;
    // A handler for a served method path (exact, case-sensitive), or none: status 12. A path under
    // the prefix is labelled with it even when not served.
    virtual Route route(std::string_view path) const = 0;
    // The names of the served methods (each path is the prefix and the name), for the metrics.
    // A router that names none has its calls counted as calls to a method it does not serve.
    virtual std::span<const std::string_view> method_names() const { return {}; }
    // The full path of every served method ("/package.Service/Method"): by default the prefix and
    // each name; a router of several services names them all.
    virtual std::vector<std::string> method_paths() const
    {
        std::vector<std::string> paths;
        for (const std::string_view name : method_names()) {
            paths.push_back(std::string(path_prefix()) + std::string(name));
        }
        return paths;
    }
};

}  // namespace quillmarsh::api::rpc
