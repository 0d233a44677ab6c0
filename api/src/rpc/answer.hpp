#pragma once
// How a call is answered, in one type: a response message followed by status 0, or a failure
// status, either in the response headers alone (no message was sent) or in trailers after the
// response headers. to_response() is the one place that turns an answer into HTTP/2.

#include "h2/response.hpp"
#include "rpc/call_metadata.hpp"
#include "rpc/framed_message.hpp"
#include "rpc/status.hpp"

#include <cstdint>
#include <vector>

namespace quillmarsh::api::rpc {

struct Answer {
    enum class Form { HeadersOnly, Trailers };

    Status status;
    Form form = Form::HeadersOnly;
    std::vector<std::uint8_t> body;  // the framed response message, with status 0 only
    CallMetadata extra_headers;      // beside a headers-only status, e.g. "grpc-accept-encoding"

    // The response message, then status 0 in the trailers.
    static Answer message(FramedMessage framed);
    // A failure in the response headers alone.
    static Answer failure(Status status, CallMetadata extra_headers = {});
    // A failure in trailers after the response headers (the message was made but cannot be sent).
    static Answer failure_in_trailers(Status status);
};

// ":status" 200 and "content-type" "application/grpc", then "grpc-status" and, when there is one,
// the percent-encoded "grpc-message": in the headers, or in trailers after the body.
h2::Response to_response(Answer answer);

}  // namespace quillmarsh::api::rpc
