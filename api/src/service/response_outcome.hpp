#pragma once
// How an encoded response, or the failure of an operation, becomes the outcome of a unary call.

#include "front/unary_handler.hpp"
#include "wire/messages.hpp"

#include <cstddef>
#include <exception>

namespace quillmarsh::api {

// Encodes in one pass into a buffer of the computed size; a message longer than `limit` bytes is
// not sent and fails the call with status 11 in the trailers.
front::UnaryOutcome encoded_outcome(const wire::SingleClientResponse& message, std::size_t limit);
front::UnaryOutcome encoded_outcome(const wire::MultiClientResponse& message, std::size_t limit);
front::UnaryOutcome encoded_outcome(const wire::BlockQueryResult& message, std::size_t limit);

// The status of a failed operation: InvalidArgument gives 3, any other error 13, each with the
// error's message.
front::Status failure_status(std::exception_ptr error);

}  // namespace quillmarsh::api
