#pragma once
// The name of each gRPC status code as gRPC's Go implementation spells it, and so as the
// ecosystem's Prometheus middleware writes it in its "grpc_code" label ("OK", "Canceled", ...).

#include "rpc/status.hpp"

#include <string_view>

namespace quillmarsh::api::rpc {

inline constexpr int status_code_count = 17;

std::string_view status_code_name(StatusCode code);

}  // namespace quillmarsh::api::rpc
