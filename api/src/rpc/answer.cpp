/*
 * Builds the forms of a gRPC answer and lays each out as HTTP/2 headers, body and trailers.
 */
#include "rpc/answer.hpp"

#include "rpc/percent_encoding.hpp"

#include <string>
#include <utility>

namespace quillmarsh::api::rpc {

namespace {

void add_status(h2::HeaderList& fields, const Status& status)
{
    fields.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
    // An empty message leaves the field out; the status code is always written.
    if (!status.message.empty()) {
        fields.emplace_back("grpc-message", percent_encode_grpc_message(status.message));
    }
}

}  // namespace

Answer Answer::message(FramedMessage framed)
{
    // The default Status stands for success here, and the framed bytes are moved out of the
    // message, not copied.
    return Answer{Status{}, Form::Trailers, std::move(framed).take_bytes(), {}};
}

Answer Answer::failure(Status status, CallMetadata extra_headers)
{
    return Answer{std::move(status), Form::HeadersOnly, {}, std::move(extra_headers)};
}

Answer Answer::failure_in_trailers(Status status) { return Answer{std::move(status), Form::Trailers, {}, {}}; }

h2::Response to_response(Answer answer)
{
    h2::Response response;
    // Four fields at most besides the extra ones: ":status", "content-type", "grpc-status" and
    // "grpc-message". HTTP/2 requires ":status" ahead of the regular fields, and it stays 200 for
    // failures too, since gRPC carries the outcome in "grpc-status".
    response.headers.reserve(4 + answer.extra_headers.size());
    response.headers.emplace_back(":status", "200");
    response.headers.emplace_back("content-type", "application/grpc");
    if (answer.form == Answer::Form::HeadersOnly) {
        add_status(response.headers, answer.status);
        for (auto& field : answer.extra_headers) {
            response.headers.push_back(std::move(field));
        }
        return response;
    }
    response.body = std::move(answer.body);
    // Creates the empty trailer list that the next line fills; a failure in trailers comes this
    // way too, with an empty body.
    response.trailers.emplace();
    add_status(*response.trailers, answer.status);
    return response;
}

}  // namespace quillmarsh::api::rpc
