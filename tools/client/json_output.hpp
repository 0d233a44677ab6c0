#pragma once
// A whole answer as one line of JSON for scripts, in the standard protobuf JSON mapping.

#include <google/protobuf/message.h>

#include <string>

namespace quillmarsh::client {

// Field names as in the .proto file, fields at their defaults included, and 64-bit counts as
// decimal strings, as the mapping prescribes.
std::string to_json(const google::protobuf::Message& answer);

}  // namespace quillmarsh::client
