#include "rpc/router_set.hpp"

namespace quillmarsh::api::rpc {

RouterSet::RouterSet(std::vector<std::shared_ptr<const Router>> routers) : routers_(std::move(routers))
{
    std::size_t first_method = 0;
    for (const auto& router : routers_) {
        first_methods_.push_back(first_method);
        first_method += router->method_paths().size();
    }
}

Route RouterSet::route(std::string_view path) const
{
    for (std::size_t i = 0; i < routers_.size(); ++i) {
        Route route = routers_[i]->route(path);
        const bool under_this_router =
            route.handler || route.label.method != RouteLabel::no_method || !route.label.service_prefix.empty();
        if (!under_this_router) {
            continue;
        }
        if (route.label.method != RouteLabel::no_method) {
            route.label.method += first_methods_[i];
        }
        return route;
    }
    return {};
}

std::vector<std::string> RouterSet::method_paths() const
{
    std::vector<std::string> paths;
    for (const auto& router : routers_) {
        auto more = router->method_paths();
        paths.insert(paths.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return paths;
}

}  // namespace quillmarsh::api::rpc
