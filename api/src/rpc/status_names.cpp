/*
 * Maps a status code to its fixed name by using its number as a table index.
 */
#include "rpc/status_names.hpp"

namespace quillmarsh::api::rpc {

std::string_view status_code_name(StatusCode code)
{
    // Order must follow the StatusCode values, as position is the only link: names[5] is
    // "NotFound".
    static constexpr std::string_view names[status_code_count] = {
        "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    const auto index = static_cast<int>(code);
    // Numbers outside 0 to 16 share the name of code 2.
    return index >= 0 && index < status_code_count ? names[index] : "Unknown";
}

}  // namespace quillmarsh::api::rpc
