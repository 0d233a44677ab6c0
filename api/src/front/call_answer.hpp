#pragma once
// How a call is answered: the outcome of its operation, or an answer the front gives on its own
// (a path not served, a refused request body, the client's deadline) in response headers alone.

#include "front/status.hpp"
#include "front/unary_handler.hpp"

#include <variant>

namespace quillmarsh::api::front {

struct HeadersOnlyAnswer {
    Status status;
    CallMetadata extra_headers;  // e.g. "grpc-accept-encoding"
};

using CallAnswer = std::variant<UnaryOutcome, HeadersOnlyAnswer>;

}  // namespace quillmarsh::api::front
