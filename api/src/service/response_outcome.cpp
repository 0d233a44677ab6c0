/*
 * Builds a `front::UnaryOutcome` from a response, or a `front::Status` from a captured exception.
 * The three overloads share one template, which compares the computed length with the limit before
 * it allocates and encodes.
 */
#include "service/response_outcome.hpp"

#include "service/client_data.hpp"
#include "wire/encode.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillmarsh::api {
namespace {

template <typename Message>
front::UnaryOutcome encode_within(const Message& message, std::size_t limit)
{
    // The length is known before a byte is written, so an oversized answer costs no buffer.
    const std::size_t length = wire::encoded_size(message);
    // Strictly greater, so a message exactly as long as the limit still goes out.
    if (length > limit) {
        return front::UnaryOutcome::fail_in_trailers(
            {front::StatusCode::OutOfRange, "Error, encoded message length too large: found " + std::to_string(length)
                                                + " bytes, the limit is: " + std::to_string(limit) + " bytes"});
    }
    // Sized once to the computed length, which must match what `encode_into` writes: the whole
    // buffer is sent, and bytes left unwritten would go out as zeros.
    std::vector<std::uint8_t> buffer(length);
    wire::encode_into(message, std::span<std::uint8_t>(buffer));
    return front::UnaryOutcome::respond(std::move(buffer));
}

}  // namespace

front::UnaryOutcome encoded_outcome(const wire::SingleClientResponse& message, std::size_t limit)
{
    return encode_within(message, limit);
}

front::UnaryOutcome encoded_outcome(const wire::MultiClientResponse& message, std::size_t limit)
{
    return encode_within(message, limit);
}

front::UnaryOutcome encoded_outcome(const wire::BlockQueryResult& message, std::size_t limit)
{
    return encode_within(message, limit);
}

// Rethrows to sort the exception by type, so `error` must not be null. The derived
// `InvalidArgument` has to be caught before `std::exception`, and the last clause covers thrown
// values that carry no message.
front::Status failure_status(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const InvalidArgument& refused) {
        return {front::StatusCode::InvalidArgument, refused.what()};
    } catch (const std::exception& failed) {
        return {front::StatusCode::Internal, failed.what()};
    } catch (...) {
        return {front::StatusCode::Internal, "unknown error"};
    }
}

}  // namespace quillmarsh::api
