#pragma once
// Taking from the request deframer everything it has for the bytes pushed so far, as the tests and
// the fuzz harness of the deframer do after each push.

#include "rpc/deframer.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace qm_test {

// Appends each complete message to `messages` until the deframer needs more bytes; the failure
// that ends the body, if one came.
inline std::optional<quillmarsh::api::rpc::Status> drain_messages(quillmarsh::api::rpc::Deframer& deframer,
                                                                  std::vector<std::vector<std::uint8_t>>& messages)
{
    using quillmarsh::api::rpc::Deframer;
    for (;;) {
        auto event = deframer.next();
        if (auto* message = std::get_if<Deframer::Message>(&event)) {
            messages.emplace_back(message->bytes.begin(), message->bytes.end());
        } else if (auto* failure = std::get_if<Deframer::Failure>(&event)) {
            return failure->status;
        } else {
            return std::nullopt;
        }
    }
}

}  // namespace qm_test
