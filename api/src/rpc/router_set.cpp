#include "rpc/router_set.hpp"

namespace quillmarsh::api::rpc {

RouterSet::RouterSet(std::vector<std::shared_ptr<const Router>> routers) : routers_(std::move(routers)) {}

std::unique_ptr<UnaryHandler> RouterSet::route(std::string_view path) const
{
    for (const auto& router : routers_) {
        if (path.starts_with(router->path_prefix())) {
            return router->route(path);
        }
    }
    return nullptr;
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
