#pragma once
// The handler of one call to a ClientData method: keeps the first decoded request, runs the operation on it
// and turns the response, or the failure, into the call's outcome.

#include "front/unary_handler.hpp"
#include "service/client_data.hpp"
#include "service/response_outcome.hpp"
#include "wire/decode.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace quillmarsh::api {

template <typename Request, typename Response>
class MethodHandler final : public front::UnaryHandler {
public:
    using Decoder = wire::Decoded<Request> (*)(std::span<const std::uint8_t>);
    // Starts the operation on the service (a plain function: a pointer to a virtual member trips
    // GCC 12's coroutine warnings).
    using Operation = boost::asio::awaitable<Response> (*)(const ClientData&, Request, CallMetadata);

    MethodHandler(std::shared_ptr<const ClientData> service, Decoder decoder, Operation operation,
                  std::size_t response_limit)
        : service_(std::move(service)), decoder_(decoder), operation_(operation), response_limit_(response_limit)
    {}

    std::optional<std::string> decode(std::span<const std::uint8_t> message) override
    {
        auto decoded = decoder_(message);
        if (auto* error = std::get_if<wire::DecodeError>(&decoded)) {
            return std::move(error->description);
        }
        if (!request_) {
            request_ = std::move(std::get<Request>(decoded));
        }
        return std::nullopt;
    }

    boost::asio::awaitable<front::UnaryOutcome> invoke(CallMetadata metadata) override
    {
        if (!request_) {
            co_return front::UnaryOutcome::fail({front::StatusCode::Internal, "Missing request message."});
        }
        std::exception_ptr error;
        try {
            co_return co_await respond(std::move(*request_), std::move(metadata));
        } catch (...) {
            error = std::current_exception();
        }
        // A cancelled call (deadline, client reset) has no outcome: the cancellation goes on up to
        // the front instead of being turned into a status.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            std::rethrow_exception(error);
        }
        co_return front::UnaryOutcome::fail(failure_status(error));
    }

private:
    boost::asio::awaitable<front::UnaryOutcome> respond(Request request, CallMetadata metadata) const
    {
        Response response = co_await operation_(*service_, std::move(request), std::move(metadata));
        co_return encoded_outcome(response, response_limit_);
    }

    std::shared_ptr<const ClientData> service_;
    Decoder decoder_;
    Operation operation_;
    std::size_t response_limit_;
    std::optional<Request> request_;
};

}  // namespace quillmarsh::api
