/*
 * Converts any protobuf message to JSON text with the library's own converter, and throws when the
 * converter reports a failure.
 */
#include "json_output.hpp"

#include <google/protobuf/util/json_util.h>

#include <stdexcept>

namespace quillmarsh::client {

std::string to_json(const google::protobuf::Message& answer)
{
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    std::string json;
    const auto status = google::protobuf::util::MessageToJsonString(answer, &json, options);
    // Text left by a failed conversion is dropped; main catches the exception and exits with 1.
    if (!status.ok()) {
        throw std::runtime_error("cannot write the answer as JSON: " + std::string(status.message()));
    }
    return json;
}

}  // namespace quillmarsh::client
