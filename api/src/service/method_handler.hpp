#pragma once
// The handler of one call to a ClientData method: keeps the first decoded request, runs the
// operation on it and turns the response, or the failure, into the call's answer.

#include "rpc/router.hpp"
#include "service/client_data.hpp"
#include "service/response_answer.hpp"
#include "wire/decode.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace quillmarsh::api::service {

// One method of the service: how its requests are decoded and which operation runs them.
template <typename RequestMessage, typename ResponseMessage>
struct Method {
    using Request = RequestMessage;
    using Response = ResponseMessage;
    using Decoder = wire::Decoded<Request> (*)(std::span<const std::uint8_t>);
    // Starts the operation on the service (a plain function: a pointer to a virtual member trips
    // GCC 12's coroutine warnings).
    using Operation = boost::asio::awaitable<Response> (*)(const ClientData&, Request, CallMetadata,
                                                           std::shared_ptr<util::CallMemory>);
    // Encodes the response into the call's answer, within the largest response message.
    using Encoder = rpc::Answer (*)(const Response&, std::size_t);

    Decoder decode;
    Operation operate;
    Encoder encode;
};

template <typename Request, typename Response>
class MethodHandler final : public rpc::UnaryHandler {
public:
    MethodHandler(std::shared_ptr<const ClientData> service, Method<Request, Response> method,
                  std::size_t response_limit)
        : service_(std::move(service)), method_(method), response_limit_(response_limit)
    {}

    std::optional<std::string> decode(std::span<const std::uint8_t> message) override
    {
        auto decoded = method_.decode(message);
        if (auto* error = std::get_if<wire::DecodeError>(&decoded)) {
            return std::move(error->description);
        }
        if (!request_) {
            request_ = std::move(std::get<Request>(decoded));
        }
        return std::nullopt;
    }

    boost::asio::awaitable<rpc::Answer> invoke(CallMetadata metadata, std::shared_ptr<util::CallMemory> memory) override
    {
        if (!request_) {
            throw std::logic_error("a call was started without a request message");
        }
        std::exception_ptr error;
        try {
            co_return co_await respond(std::move(*request_), std::move(metadata), std::move(memory));
        } catch (...) {
            error = std::current_exception();
        }
        // A cancelled call (deadline, client reset) has no answer: the cancellation goes on up to
        // the call instead of being turned into a status.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            std::rethrow_exception(error);
        }
        co_return rpc::Answer::failure(failure_status(error));
    }

private:
    boost::asio::awaitable<rpc::Answer> respond(Request request, CallMetadata metadata,
                                                std::shared_ptr<util::CallMemory> memory) const
    {
        Response response = co_await method_.operate(*service_, std::move(request), std::move(metadata), memory);
        co_return method_.encode(response, response_limit_);
    }

    std::shared_ptr<const ClientData> service_;
    Method<Request, Response> method_;
    std::size_t response_limit_;
    std::optional<Request> request_;
};

}  // namespace quillmarsh::api::service
