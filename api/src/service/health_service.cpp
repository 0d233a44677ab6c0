#include "service/health_service.hpp"

#include "rpc/framed_message.hpp"
#include "service/client_data_server.hpp"
#include "wire/health_messages.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace quillmarsh::api::service {
namespace {

constexpr std::array<std::string_view, 1> method_names_of_service = {"Check"};

// The services a probe may name: the server as a whole, and the one it serves.
bool is_known_service(std::string_view name)
{
    std::string_view client_data = ClientDataServer::service_path_prefix;
    client_data.remove_prefix(1);
    client_data.remove_suffix(1);
    return name.empty() || name == client_data;
}

rpc::Answer health_answer(wire::ServingStatus status)
{
    const std::vector<std::uint8_t> encoded = wire::encode_health_check_response({.status = status});
    rpc::FramedMessage framed(encoded.size());
    std::copy(encoded.begin(), encoded.end(), framed.payload().begin());
    return rpc::Answer::message(std::move(framed));
}

class CheckHandler final : public rpc::UnaryHandler {
public:
    explicit CheckHandler(std::shared_ptr<const ServingCheck> serving) : serving_(std::move(serving)) {}

    std::optional<std::string> decode(std::span<const std::uint8_t> message) override
    {
        auto decoded = wire::decode_health_check_request(message);
        if (auto* error = std::get_if<wire::DecodeError>(&decoded)) {
            return std::move(error->description);
        }
        if (!request_) {
            request_ = std::move(std::get<wire::HealthCheckRequest>(decoded));
        }
        return std::nullopt;
    }

    boost::asio::awaitable<rpc::Answer> invoke(CallMetadata, std::shared_ptr<util::CallMemory>) override
    {
        if (!request_) {
            throw std::logic_error("a call was started without a request message");
        }
        if (!is_known_service(request_->service)) {
            co_return rpc::Answer::failure(rpc::Status{rpc::StatusCode::NotFound, "unknown service"});
        }
        const bool serving = co_await (*serving_)();
        co_return health_answer(serving ? wire::ServingStatus::Serving : wire::ServingStatus::NotServing);
    }

private:
    std::shared_ptr<const ServingCheck> serving_;
    std::optional<wire::HealthCheckRequest> request_;
};

}  // namespace

HealthService::HealthService(ServingCheck serving) : serving_(std::make_shared<const ServingCheck>(std::move(serving)))
{}

std::span<const std::string_view> HealthService::method_names() const { return method_names_of_service; }

rpc::Route HealthService::route(std::string_view path) const
{
    if (!path.starts_with(service_path_prefix)) {
        return {};
    }
    if (path.substr(service_path_prefix.size()) == method_names_of_service[0]) {
        return {std::make_unique<CheckHandler>(serving_), {.method = 0, .service_prefix = service_path_prefix}};
    }
    return {nullptr, {.service_prefix = service_path_prefix}};
}

}  // namespace quillmarsh::api::service
