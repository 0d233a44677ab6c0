#pragma once
// The dispatcher of trafficstats.ClientData: the four method paths, each bound to its request
// decoder, its operation on the shared ClientData and its response encoder.

#include "front/unary_handler.hpp"
#include "service/client_data.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace quillmarsh::api {

class ClientDataServer final : public front::Router {
public:
    // The largest encoded response message that is sent; a larger one fails the call instead.
    static constexpr std::size_t max_response_bytes = 16777216;

    // Every method path of the service begins with it.
    static constexpr std::string_view service_path_prefix = "/trafficstats.ClientData/";

    explicit ClientDataServer(std::shared_ptr<const ClientData> service);

    std::string_view path_prefix() const override;
    std::unique_ptr<front::UnaryHandler> route(std::string_view path) const override;

private:
    std::shared_ptr<const ClientData> service_;
};

}  // namespace quillmarsh::api
