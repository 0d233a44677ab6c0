#include "service/client_data_server.hpp"

#include "service/method_call.hpp"

#include <string>

namespace quillmarsh::api {
namespace {

boost::asio::awaitable<wire::MultiClientResponse> start_top(const ClientData& service, wire::TopRequest request, front::Metadata metadata)
{
    return service.top(std::move(request), std::move(metadata));
}

boost::asio::awaitable<wire::MultiClientResponse> start_over(const ClientData& service, wire::OverRequest request, front::Metadata metadata)
{
    return service.over(std::move(request), std::move(metadata));
}

boost::asio::awaitable<wire::SingleClientResponse> start_get(const ClientData& service, wire::ClientRequest request, front::Metadata metadata)
{
    return service.get(std::move(request), std::move(metadata));
}

boost::asio::awaitable<wire::BlockQueryResult> start_blocks(const ClientData& service, wire::BlockRequest request, front::Metadata metadata)
{
    return service.blocks(std::move(request), std::move(metadata));
}

}  // namespace

ClientDataServer::ClientDataServer(std::shared_ptr<const ClientData> service) : service_(std::move(service)) {}

std::unique_ptr<front::UnaryCall> ClientDataServer::route(std::string_view path) const
{
    if (path == "/trafficstats.ClientData/top") {
        return std::make_unique<MethodCall<wire::TopRequest, wire::MultiClientResponse>>(
            service_, &wire::decode_top_request, &start_top, max_response_bytes);
    }
    if (path == "/trafficstats.ClientData/over") {
        return std::make_unique<MethodCall<wire::OverRequest, wire::MultiClientResponse>>(
            service_, &wire::decode_over_request, &start_over, max_response_bytes);
    }
    if (path == "/trafficstats.ClientData/get") {
        return std::make_unique<MethodCall<wire::ClientRequest, wire::SingleClientResponse>>(
            service_, &wire::decode_client_request, &start_get, max_response_bytes);
    }
    if (path == "/trafficstats.ClientData/blocks") {
        return std::make_unique<MethodCall<wire::BlockRequest, wire::BlockQueryResult>>(
            service_, &wire::decode_block_request, &start_blocks, max_response_bytes);
    }
    return nullptr;
}

}  // namespace quillmarsh::api
