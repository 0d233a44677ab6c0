#pragma once
// The canonical upper-case name of a gRPC status code, as operators see it in logs and docs.

#include <grpcpp/support/status.h>

#include <string_view>

namespace quillmarsh::client {

std::string_view status_code_name(grpc::StatusCode code);

}  // namespace quillmarsh::client
