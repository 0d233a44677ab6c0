#pragma once
// The "grpc-timeout" request header: 1 to 8 ASCII digits followed by one unit letter.

#include <chrono>
#include <optional>
#include <string_view>

namespace quillmarsh::api::rpc {

// The timeout it names, or nullopt when the value is not in that form (the header is then ignored).
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

}  // namespace quillmarsh::api::rpc
