#include "service/client_data_server.hpp"

#include "service/method_handler.hpp"

#include <string>

namespace quillmarsh::api {
namespace {

boost::asio::awaitable<wire::MultiClientResponse> start_top(const ClientData& service, wire::TopRequest request,
                                                            CallMetadata metadata)
{
    return service.top(std::move(request), std::move(metadata));
}

boost::asio::awaitable<wire::MultiClientResponse> start_over(const ClientData& service, wire::OverRequest request,
                                                             CallMetadata metadata)
{
    return service.over(std::move(request), std::move(metadata));
}

boost::asio::awaitable<wire::SingleClientResponse> start_get(const ClientData& service, wire::ClientRequest request,
                                                             CallMetadata metadata)
{
    return service.get(std::move(request), std::move(metadata));
}

boost::asio::awaitable<wire::BlockQueryResult> start_blocks(const ClientData& service, wire::BlockRequest request,
                                                            CallMetadata metadata)
{
    return service.blocks(std::move(request), std::move(metadata));
}

}  // namespace

ClientDataServer::ClientDataServer(std::shared_ptr<const ClientData> service) : service_(std::move(service)) {}

std::string_view ClientDataServer::path_prefix() const { return service_path_prefix; }

std::unique_ptr<front::UnaryHandler> ClientDataServer::route(std::string_view path) const
{
    if (path == "/trafficstats.ClientData/top") {
        return std::make_unique<MethodHandler<wire::TopRequest, wire::MultiClientResponse>>(
            service_, &wire::decode_top_request, &start_top, max_response_bytes);
    }
    if (path == "/trafficstats.ClientData/over") {
        return std::make_unique<MethodHandler<wire::OverRequest, wire::MultiClientResponse>>(
            service_, &wire::decode_over_request, &start_over, max_response_bytes);
    }
    if (path == "/trafficstats.ClientData/get") {
        return std::make_unique<MethodHandler<wire::ClientRequest, wire::SingleClientResponse>>(
            service_, &wire::decode_client_request, &start_get, max_response_bytes);
    }
    if (path == "/trafficstats.ClientData/blocks") {
        return std::make_unique<MethodHandler<wire::BlockRequest, wire::BlockQueryResult>>(
            service_, &wire::decode_block_request, &start_blocks, max_response_bytes);
    }
    return nullptr;
}

}  // namespace quillmarsh::api
