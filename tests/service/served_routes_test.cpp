#include "metrics/exposition.hpp"
#include "rpc/call_metrics.hpp"
#include "rpc/router_set.hpp"
#include "service/client_data_server.hpp"
#include "service/health_service.hpp"
#include "support/exposition_samples.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::api::service {
namespace {

// What the program serves: ClientData alone, or the health service beside it. Routing makes
// handlers only; no operation runs, so neither needs a store nor a readiness check.
std::shared_ptr<const rpc::Router> served(bool grpc_health)
{
    auto client_data = std::make_shared<const ClientDataServer>(nullptr);
    if (!grpc_health) {
        return client_data;
    }
    auto health = std::make_shared<const HealthService>(ServingCheck{});
    return std::make_shared<const rpc::RouterSet>(
        std::vector<std::shared_ptr<const rpc::Router>>{std::move(client_data), std::move(health)});
}

// The "grpc_service" and "grpc_method" of a method path ("/package.Service/Method").
std::pair<std::string, std::string> labels_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return {path.substr(1, slash - 1), path.substr(slash + 1)};
}

class ServedRoutes : public ::testing::TestWithParam<bool> {};

// The call metrics count a call by the label its route carries, never by its path: each method
// path must reach its own handler and its own row, and a path not served its service's row.
TEST_P(ServedRoutes, EveryMethodPathIsCountedUnderItsOwnMethod)
{
    const auto router = served(GetParam());
    const std::vector<std::string> paths = router->method_paths();
    ASSERT_EQ(paths.size(), GetParam() ? 5u : 4u);
    for (std::size_t method = 0; method < paths.size(); ++method) {
        rpc::CallMetrics calls(*router);
        const rpc::Route route = router->route(paths[method]);
        EXPECT_NE(route.handler, nullptr) << paths[method];
        EXPECT_EQ(route.label.method, method) << paths[method];
        calls.started(calls.row_of(route.label));
        metrics::Exposition out;
        calls.collect(out);
        const auto counted = qm_test::samples(out.text());
        for (const std::string& other : paths) {
            const auto [service, name] = labels_of(other);
            EXPECT_EQ(counted.at(qm_test::started(name, service)), other == paths[method] ? "1" : "0")
                << "a call to " << paths[method];
        }
    }
}

TEST_P(ServedRoutes, APathNotServedIsCountedUnderItsServiceOrUnderNone)
{
    const auto router = served(GetParam());
    const struct {
        std::string path;
        std::string service;
    } cases[] = {
        {"/trafficstats.ClientData/Get", "trafficstats.ClientData"},
        {"/grpc.health.v1.Health/Watch", GetParam() ? "grpc.health.v1.Health" : "unknown"},
        {"/trafficstats.Other/get", "unknown"},
    };
    for (const auto& c : cases) {
        rpc::CallMetrics calls(*router);
        const rpc::Route route = router->route(c.path);
        EXPECT_EQ(route.handler, nullptr) << c.path;
        calls.started(calls.row_of(route.label));
        metrics::Exposition out;
        calls.collect(out);
        EXPECT_EQ(qm_test::samples(out.text()).at(qm_test::started("unknown", c.service)), "1") << c.path;
    }
}

INSTANTIATE_TEST_SUITE_P(AloneOrWithHealth, ServedRoutes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithHealth" : "ClientDataAlone";
                         });

}  // namespace
}  // namespace quillmarsh::api::service
