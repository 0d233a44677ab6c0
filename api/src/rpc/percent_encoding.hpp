#pragma once
// "grpc-message" values travel percent-encoded: bytes outside 0x20-0x7E, and '%' itself, become %XX.

#include <string>
#include <string_view>

namespace quillmarsh::api::rpc {

std::string percent_encode_grpc_message(std::string_view message);

}  // namespace quillmarsh::api::rpc
