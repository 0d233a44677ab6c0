#include "service/client_data_server.hpp"

#include "service/method_handler.hpp"

#include <array>
#include <type_traits>
#include <utility>

namespace quillmarsh::api::service {
namespace {

using HandlerMaker = std::unique_ptr<rpc::UnaryHandler> (*)(std::shared_ptr<const ClientData>);

// Takes the method as a template argument, so every instance has the one signature `HandlerMaker`
// although the request and response types differ. That is what lets them share a table.
template <const auto& method>
std::unique_ptr<rpc::UnaryHandler> make_handler(std::shared_ptr<const ClientData> service)
{
    using Row = std::remove_cvref_t<decltype(method)>;
    // The handler is given its own copy of the method's three function pointers and its own share
    // of the service.
    return std::make_unique<MethodHandler<typename Row::Request, typename Row::Response>>(
        std::move(service), method, ClientDataServer::max_response_bytes);
}

struct MethodRow {
    std::string_view name;  // the path is the service's prefix and the name
    HandlerMaker make;
};

using wire::BlockQueryResult;
using wire::BlockRequest;
using wire::ClientRequest;
using wire::MultiClientResponse;
using wire::OverRequest;
using wire::SingleClientResponse;
using wire::TopRequest;

constexpr Method<TopRequest, MultiClientResponse> top{
    &wire::decode_top_request,
    [](const ClientData& service, TopRequest request, CallMetadata metadata, std::shared_ptr<util::CallMemory> memory) {
        return service.top(std::move(request), std::move(metadata), std::move(memory));
    },
    &encoded_answer};

constexpr Method<OverRequest, MultiClientResponse> over{
    &wire::decode_over_request,
    [](const ClientData& service, OverRequest request, CallMetadata metadata,
       std::shared_ptr<util::CallMemory> memory) {
        return service.over(std::move(request), std::move(metadata), std::move(memory));
    },
    &encoded_answer};

constexpr Method<ClientRequest, SingleClientResponse> get{
    &wire::decode_client_request,
    [](const ClientData& service, ClientRequest request, CallMetadata metadata,
       std::shared_ptr<util::CallMemory> memory) {
        return service.get(std::move(request), std::move(metadata), std::move(memory));
    },
    &encoded_answer};

constexpr Method<BlockRequest, BlockQueryResult> blocks{
    &wire::decode_block_request,
    [](const ClientData& service, BlockRequest request, CallMetadata metadata,
       std::shared_ptr<util::CallMemory> memory) {
        return service.blocks(std::move(request), std::move(metadata), std::move(memory));
    },
    &encoded_answer};

// Matched exactly and case-sensitively: any other path under the prefix is not served.
constexpr MethodRow method_table[] = {
    {"top", &make_handler<top>},
    {"over", &make_handler<over>},
    {"get", &make_handler<get>},
    {"blocks", &make_handler<blocks>},
};

// Its size follows the table's, so a new row needs no change here.
constexpr auto method_names_of_table = [] {
    std::array<std::string_view, std::size(method_table)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = method_table[i].name;
    }
    return names;
}();

}  // namespace

// `service` must not be null: it is not checked here, and a handler dereferences it once its call
// runs.
ClientDataServer::ClientDataServer(std::shared_ptr<const ClientData> service) : service_(std::move(service)) {}

std::string_view ClientDataServer::path_prefix() const { return service_path_prefix; }

std::span<const std::string_view> ClientDataServer::method_names() const { return method_names_of_table; }

// The one look at the path: the method's place in the table is its label in the call metrics.
rpc::Route ClientDataServer::route(std::string_view path) const
{
    if (!path.starts_with(service_path_prefix)) {
        return {};
    }
    const std::string_view name = path.substr(service_path_prefix.size());
    for (std::size_t method = 0; method < std::size(method_table); ++method) {
        if (method_table[method].name == name) {
            return {method_table[method].make(service_), {.method = method, .service_prefix = service_path_prefix}};
        }
    }
    return {nullptr, {.service_prefix = service_path_prefix}};
}

}  // namespace quillmarsh::api::service
