#pragma once
// The standard gRPC health service (grpc.health.v1.Health), unary Check only: what probes of
// Kubernetes, grpc_health_probe and Envoy call. The server as a whole ("") and
// trafficstats.ClientData are SERVING while `serving` says so, NOT_SERVING otherwise; any other
// service name is status 5 NOT_FOUND. Watch (server streaming) is not served: status 12.

#include "rpc/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace quillmarsh::api::service {

// Whether calls could be served now; runs on the call's worker and bounds its own time.
using ServingCheck = std::function<boost::asio::awaitable<bool>()>;

class HealthService final : public rpc::Router {
public:
    static constexpr std::string_view service_path_prefix = "/grpc.health.v1.Health/";

    explicit HealthService(ServingCheck serving);

    std::string_view path_prefix() const override { return service_path_prefix; }
    rpc::Route route(std::string_view path) const override;
    std::span<const std::string_view> method_names() const override;

private:
    std::shared_ptr<const ServingCheck> serving_;
};

}  // namespace quillmarsh::api::service
