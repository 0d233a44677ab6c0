#pragma once
// How an operation's response, or its failure, becomes the answer of a unary call.

#include "rpc/answer.hpp"
#include "wire/messages.hpp"

#include <cstddef>
#include <exception>

namespace quillmarsh::api::service {

// Encodes in one pass into the buffer it is sent from, sized from the computed length; a message
// longer than `limit` bytes is not sent and fails the call with status 11 in the trailers.
rpc::Answer encoded_answer(const wire::SingleClientResponse& message, std::size_t limit);
rpc::Answer encoded_answer(const wire::MultiClientResponse& message, std::size_t limit);
rpc::Answer encoded_answer(const wire::BlockQueryResult& message, std::size_t limit);

// The status of a failed operation: InvalidArgument gives 3, util::MemoryExhausted 8, any other
// error 13, each with the error's message.
rpc::Status failure_status(std::exception_ptr error);

}  // namespace quillmarsh::api::service
