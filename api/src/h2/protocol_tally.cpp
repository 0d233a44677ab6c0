/*
 * Turns a numeric HTTP/2 error code into fixed text by a table lookup, so the counts a
 * ProtocolTally keeps by code can be labelled.
 */
#include "h2/protocol_tally.hpp"

namespace quillmarsh::api::h2 {

// The result is a string literal: never null, valid for the whole run, not to be freed.
const char* error_code_name(std::uint32_t error_code)
{
    // The position is the code, so the order must stay that of HTTP/2's numbering; an entry
    // missing at the end would compile and leave a null pointer.
    static constexpr const char* names[ProtocolTally::error_codes] = {"no_error",
                                                                      "protocol_error",
                                                                      "internal_error",
                                                                      "flow_control_error",
                                                                      "settings_timeout",
                                                                      "stream_closed",
                                                                      "frame_size_error",
                                                                      "refused_stream",
                                                                      "cancel",
                                                                      "compression_error",
                                                                      "connect_error",
                                                                      "enhance_your_calm",
                                                                      "inadequate_security",
                                                                      "http_1_1_required"};
    // Code 13 gives "http_1_1_required" and 14 "unknown_error", though count_goaway adds 14 to
    // slot 13.
    return error_code < ProtocolTally::error_codes ? names[error_code] : "unknown_error";
}

}  // namespace quillmarsh::api::h2
