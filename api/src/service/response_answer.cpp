#include "service/response_answer.hpp"

#include "rpc/framed_message.hpp"
#include "service/client_data.hpp"
#include "wire/encode.hpp"

#include <string>

namespace quillmarsh::api::service {
namespace {

template <typename Message>
rpc::Answer encode_within(const Message& message, std::size_t limit)
{
    // The length is known before a byte is written, so an oversized answer costs no buffer.
    const std::size_t length = wire::encoded_size(message);
    // The limit itself is allowed: with a limit of 100, a message of 100 bytes is sent and one of
    // 101 fails.
    if (length > limit) {
        return rpc::Answer::failure_in_trailers(
            {rpc::StatusCode::OutOfRange, "Error, encoded message length too large: found " + std::to_string(length)
                                              + " bytes, the limit is: " + std::to_string(limit) + " bytes"});
    }
    rpc::FramedMessage framed(length);
    wire::encode_into(message, framed.payload());
    return rpc::Answer::message(std::move(framed));
}

}  // namespace

rpc::Answer encoded_answer(const wire::SingleClientResponse& message, std::size_t limit)
{
    return encode_within(message, limit);
}

rpc::Answer encoded_answer(const wire::MultiClientResponse& message, std::size_t limit)
{
    return encode_within(message, limit);
}

rpc::Answer encoded_answer(const wire::BlockQueryResult& message, std::size_t limit)
{
    return encode_within(message, limit);
}

rpc::Status failure_status(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const InvalidArgument& refused) {
        return {rpc::StatusCode::InvalidArgument, refused.what()};
    } catch (const util::MemoryExhausted& exhausted) {
        return {rpc::StatusCode::ResourceExhausted, exhausted.what()};
    } catch (const std::exception& failed) {
        return {rpc::StatusCode::Internal, failed.what()};
    } catch (...) {
        return {rpc::StatusCode::Internal, "unknown error"};
    }
}

}  // namespace quillmarsh::api::service
