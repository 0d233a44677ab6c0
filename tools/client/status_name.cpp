/*
 * Finds the name of a gRPC status code by using its number as an index, so the array must keep the
 * numeric order from 0 to 16.
 */
#include "status_name.hpp"

#include <array>

namespace quillmarsh::client {

std::string_view status_code_name(grpc::StatusCode code)
{
    static constexpr std::array<std::string_view, 17> names{
        "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
        "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
        "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
        "DATA_LOSS", "UNAUTHENTICATED",
    };
    // A negative code becomes a huge index and also ends up as UNKNOWN_CODE.
    const auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : "UNKNOWN_CODE";
}

}  // namespace quillmarsh::client
