// The request deframer fed a body in chunks of fuzzed sizes (length prefixes split anywhere) must
// give the same messages and the same ending as a plain reading of the whole body at once.

#include "fuzz_input.hpp"

#include "rpc/deframer.hpp"
#include "support/deframer_drain.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using quillmarsh::api::rpc::Deframer;
using quillmarsh::api::rpc::Status;
using quillmarsh::api::rpc::StatusCode;
using Bytes = std::vector<std::uint8_t>;

// Both readings of a body end up in this form so they can be compared field by field. In the
// reference, an unset ending means that every byte was consumed and at least one message was
// found.
struct Outcome {
    std::vector<Bytes> messages;
    std::optional<Status> ending;
};

Outcome reference(const Bytes& body, std::size_t limit)
{
    Outcome outcome;
    std::size_t offset = 0;
    // A prefix is one flag byte and four length bytes. The offset never passes the end of the
    // body, so this unsigned subtraction cannot wrap.
    while (body.size() - offset >= 5) {
        const std::uint8_t flag = body[offset];
        if (flag == 1) {
            outcome.ending =
                Status{StatusCode::Internal,
                       "protocol error: received message with compressed-flag but no grpc-encoding was specified"};
            return outcome;
        }
        if (flag != 0) {
            outcome.ending = Status{StatusCode::Internal,
                                    "protocol error: received message with invalid compression flag: "
                                        + std::to_string(flag) + " (valid flags are 0 and 1), while sending request"};
            return outcome;
        }
        // The length is big-endian: bytes 00 00 01 02 give 258. Each shifted byte is widened
        // first, so a high byte of 0x80 cannot overflow an int.
        const std::size_t length = (std::size_t{body[offset + 1]} << 24) | (std::size_t{body[offset + 2]} << 16)
                                   | (std::size_t{body[offset + 3]} << 8) | body[offset + 4];
        // This comes before the check for missing payload, so an oversized length gives OutOfRange
        // even when none of its bytes are there. With a limit of 10, a length of 10 passes and 11
        // is refused.
        if (length > limit) {
            outcome.ending = Status{StatusCode::OutOfRange,
                                    "Error, decoded message length too large: found " + std::to_string(length)
                                        + " bytes, the limit is: " + std::to_string(limit) + " bytes"};
            return outcome;
        }
        // Leaving the offset at the prefix of the incomplete message is what makes the check after
        // the loop report an unexpected EOF.
        if (body.size() - offset - 5 < length)
            break;
        outcome.messages.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(offset + 5),
                                      body.begin() + static_cast<std::ptrdiff_t>(offset + 5 + length));
        offset += 5 + length;
    }
    // Five zero bytes are one empty message and leave the ending unset; a sixth byte would be left
    // over and give the EOF status. Only a body with no bytes at all gets the missing-message
    // status.
    if (offset < body.size()) {
        outcome.ending = Status{StatusCode::Internal, "Unexpected EOF decoding stream."};
    } else if (outcome.messages.empty()) {
        outcome.ending = Status{StatusCode::Internal, "Missing request message."};
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm_fuzz::FuzzInput input(data, size);
    // A small limit lets short inputs reach the size check; 0 keeps the real one.
    const std::size_t chosen = input.byte();
    const std::size_t limit = chosen == 0 ? quillmarsh::api::rpc::max_request_message_bytes : chosen;
    Deframer deframer(limit);
    Outcome outcome;
    Bytes body;
    while (!input.empty() && !outcome.ending) {
        // A chunk length, then that many body bytes.
        const std::size_t length = input.byte();
        Bytes chunk;
        for (std::size_t i = 0; i < length && !input.empty(); ++i)
            chunk.push_back(input.byte());
        body.insert(body.end(), chunk.begin(), chunk.end());
        deframer.push(chunk);
        outcome.ending = qm_test::drain_messages(deframer, outcome.messages);
        QM_FUZZ_CHECK(deframer.failed() == outcome.ending.has_value());
    }
    if (!outcome.ending)
        outcome.ending = deframer.finish();
    // The reference reads only as far as the deframer got: a failure ends the body.
    const Outcome expected = reference(body, limit);
    QM_FUZZ_CHECK(outcome.messages == expected.messages);
    QM_FUZZ_CHECK(outcome.ending.has_value() == expected.ending.has_value());
    if (outcome.ending) {
        QM_FUZZ_CHECK(outcome.ending->code == expected.ending->code);
        QM_FUZZ_CHECK(outcome.ending->message == expected.ending->message);
    }
    return 0;
}
