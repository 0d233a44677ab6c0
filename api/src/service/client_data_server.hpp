#pragma once
// The dispatcher of trafficstats.ClientData: a table of the four method paths, each bound to its
// request decoder, its operation on the shared ClientData and its response encoder.

#include "rpc/message_limits.hpp"
#include "rpc/router.hpp"
#include "service/client_data.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace quillmarsh::api::service {

class ClientDataServer final : public rpc::Router {
public:
    // The largest encoded response message that is sent; a larger one fails the call instead.
    static constexpr std::size_t max_response_bytes = rpc::max_response_message_bytes;

    // Every method path of the service begins with it.
    static constexpr std::string_view service_path_prefix = "/trafficstats.ClientData/";

    explicit ClientDataServer(std::shared_ptr<const ClientData> service);

    std::string_view path_prefix() const override;
    rpc::Route route(std::string_view path) const override;
    std::span<const std::string_view> method_names() const override;

private:
    std::shared_ptr<const ClientData> service_;
};

}  // namespace quillmarsh::api::service
