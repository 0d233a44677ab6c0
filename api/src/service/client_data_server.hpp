#pragma once
// The dispatcher of trafficstats.ClientData: the four method paths, each bound to its request
// decoder, its operation on the shared ClientData and its response encoder.

#include "front/unary_call.hpp"
#include "service/client_data.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace quillmarsh::api {

class ClientDataServer final : public front::Router {
public:
    // The largest encoded response message that is sent; a larger one fails the call instead.
    static constexpr std::size_t max_response_bytes = 16777216;

    explicit ClientDataServer(std::shared_ptr<const ClientData> service);

    std::unique_ptr<front::UnaryCall> route(std::string_view path) const override;

private:
    std::shared_ptr<const ClientData> service_;
};

}  // namespace quillmarsh::api
