#pragma once
// Several services on one port: each path goes to the router whose prefix it begins with.

#include "rpc/router.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::api::rpc {

class RouterSet final : public Router {
public:
    // The routers' prefixes must not overlap; the first that matches a path routes it.
    explicit RouterSet(std::vector<std::shared_ptr<const Router>> routers);

    // Every path reaches route(), which refuses those of no router.
    std::string_view path_prefix() const override { return "/"; }
    // Each router in turn decides whether the path is under its prefix; the first that labels it
    // routes it, its method counted among all the routers' method_paths().
    Route route(std::string_view path) const override;
    std::vector<std::string> method_paths() const override;

private:
    std::vector<std::shared_ptr<const Router>> routers_;
    std::vector<std::size_t> first_methods_;  // per router, the index of its first method path
};

}  // namespace quillmarsh::api::rpc
