#include "front_support/test_router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <trafficstats.pb.h>

#include <algorithm>
#include <stdexcept>

namespace qm_test {

using namespace quillmarsh::api;

namespace asio = boost::asio;
using rpc::Answer;
using rpc::StatusCode;

void Probe::record_wait_end(bool cancelled)
{
    {
        // Both counters change under one lock, so a waiter sees a cancelled count that matches the
        // ended count.
        std::lock_guard lock(mutex_);
        ++ended_;
        cancelled_ += cancelled ? 1 : 0;
    }
    // Notifying after the unlock lets the woken thread take the mutex at once.
    changed_.notify_all();
}

// `count` is a total since the probe was created, not a number of new ends. After three ends, one
// of them cancelled, waiting for 3 returns 1 immediately; a timeout gives nullopt.
std::optional<int> Probe::await_wait_ends(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return ended_ >= count; })) {
        return std::nullopt;
    }
    return cancelled_;
}

void Probe::record_invocation()
{
    ++invocations;
    changed();
}

void Probe::record_hog_holding(bool holding)
{
    hogs_holding += holding ? 1 : -1;
    changed();
}

// Taking the lock orders the change before a waiter's next look at it, so no wake-up is lost.
void Probe::changed()
{
    {
        std::lock_guard lock(mutex_);
    }
    changed_.notify_all();
}

bool Probe::await(const std::function<bool(const Probe&)>& holds, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return holds(*this); });
}

namespace {

Answer answer_with(const std::vector<std::uint8_t>& message)
{
    rpc::FramedMessage framed(message.size());
    std::copy(message.begin(), message.end(), framed.payload().begin());
    return Answer::message(std::move(framed));
}

// Keeps the first decoded message; counts every one.
class RecordingCall : public rpc::UnaryHandler {
public:
    explicit RecordingCall(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

    // Returns the error text on failure and nullopt on success. A rejected message is neither
    // counted nor stored.
    std::optional<std::string> decode(std::span<const std::uint8_t> message) override
    {
        if (!message.empty() && message[0] == 0xFF) {
            return "ClientRequest.client_ip: invalid string value: data is not UTF-8 encoded";
        }
        ++probe_->decoded_messages;
        // A second message raises the count but leaves the first as the request.
        if (!request_) {
            request_.emplace(message.begin(), message.end());
        }
        return std::nullopt;
    }

protected:
    std::shared_ptr<Probe> probe_;
    std::optional<std::vector<std::uint8_t>> request_;
};

class EchoCall : public RecordingCall {
public:
    using RecordingCall::RecordingCall;
    asio::awaitable<rpc::Answer> invoke(rpc::CallMetadata, std::shared_ptr<quillmarsh::util::CallMemory>) override
    {
        probe_->record_invocation();
        co_return answer_with(*request_);
    }
};

class WaitCall : public RecordingCall {
public:
    using RecordingCall::RecordingCall;
    asio::awaitable<rpc::Answer> invoke(rpc::CallMetadata, std::shared_ptr<quillmarsh::util::CallMemory>) override
    {
        probe_->record_invocation();
        trafficstats::TopRequest request;
        request.ParseFromArray(request_->data(), static_cast<int>(request_->size()));
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(request.max_results()));
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        probe_->record_wait_end(error == asio::error::operation_aborted);
        co_return answer_with({});
    }
};

class OversizeCall : public RecordingCall {
public:
    using RecordingCall::RecordingCall;
    asio::awaitable<rpc::Answer> invoke(rpc::CallMetadata, std::shared_ptr<quillmarsh::util::CallMemory>) override
    {
        probe_->record_invocation();
        co_return Answer::failure_in_trailers(
            {StatusCode::OutOfRange,
             "Error, encoded message length too large: found 16777217 bytes, the limit is: 16777216 bytes"});
    }
};

class MetadataCall : public RecordingCall {
public:
    using RecordingCall::RecordingCall;
    asio::awaitable<rpc::Answer> invoke(rpc::CallMetadata metadata,
                                        std::shared_ptr<quillmarsh::util::CallMemory>) override
    {
        probe_->record_invocation();
        std::string text;
        for (const auto& [name, value] : metadata) {
            if (name.starts_with("x-")) {
                text += name + "=" + value + ";";
            }
        }
        co_return answer_with(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
};

class StatusCall : public RecordingCall {
public:
    using RecordingCall::RecordingCall;
    asio::awaitable<rpc::Answer> invoke(rpc::CallMetadata, std::shared_ptr<quillmarsh::util::CallMemory>) override
    {
        probe_->record_invocation();
        co_return Answer::failure({StatusCode::NotFound, status_path_message});
    }
};

class LargeAnswerCall : public RecordingCall {
public:
    using RecordingCall::RecordingCall;
    asio::awaitable<rpc::Answer> invoke(rpc::CallMetadata, std::shared_ptr<quillmarsh::util::CallMemory>) override
    {
        probe_->record_invocation();
        co_return answer_with(std::vector<std::uint8_t>(large_answer_bytes, 'x'));
    }
};

class HogCall : public RecordingCall {
public:
    using RecordingCall::RecordingCall;
    asio::awaitable<rpc::Answer> invoke(rpc::CallMetadata,
                                        std::shared_ptr<quillmarsh::util::CallMemory> memory) override
    {
        probe_->record_invocation();
        trafficstats::TopRequest request;
        request.ParseFromArray(request_->data(), static_cast<int>(request_->size()));
        constexpr std::size_t mib = 1024 * 1024;
        for (int i = 0; i < request.max_results(); ++i) {
            memory->charge(mib);  // throws when the account fails the call
        }
        probe_->record_hog_holding(true);
        asio::steady_timer timer(co_await asio::this_coro::executor, hog_hold);
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        probe_->record_hog_holding(false);
        probe_->record_wait_end(error == asio::error::operation_aborted);
        co_return answer_with({});
    }
};

// Fails before anything is counted or stored, unlike a decode error that is returned as text.
class ThrowingDecoderCall : public EchoCall {
public:
    using EchoCall::EchoCall;
    std::optional<std::string> decode(std::span<const std::uint8_t>) override
    {
        throw std::runtime_error("decoder blew up");
    }
};

class ThrowingCall : public RecordingCall {
public:
    using RecordingCall::RecordingCall;
    asio::awaitable<rpc::Answer> invoke(rpc::CallMetadata, std::shared_ptr<quillmarsh::util::CallMemory>) override
    {
        probe_->record_invocation();
        throw std::runtime_error("operation blew up");
        co_return Answer{};
    }
};

}  // namespace

std::span<const std::string_view> TestRouter::method_names() const
{
    static constexpr std::string_view names[] = {
        "get", "top", "over", "blocks", "status", "throw", "throwing-decoder", "large", "hog"};
    return names;
}

std::unique_ptr<rpc::UnaryHandler> TestRouter::handler_for(std::string_view path) const
{
    if (path == "/trafficstats.ClientData/get")
        return std::make_unique<EchoCall>(probe);
    if (path == "/trafficstats.ClientData/top")
        return std::make_unique<WaitCall>(probe);
    if (path == "/trafficstats.ClientData/over")
        return std::make_unique<OversizeCall>(probe);
    if (path == "/trafficstats.ClientData/blocks")
        return std::make_unique<MetadataCall>(probe);
    if (path == "/trafficstats.ClientData/status")
        return std::make_unique<StatusCall>(probe);
    if (path == "/trafficstats.ClientData/throw")
        return std::make_unique<ThrowingCall>(probe);
    if (path == "/trafficstats.ClientData/throwing-decoder")
        return std::make_unique<ThrowingDecoderCall>(probe);
    if (path == "/trafficstats.ClientData/large")
        return std::make_unique<LargeAnswerCall>(probe);
    if (path == "/trafficstats.ClientData/hog")
        return std::make_unique<HogCall>(probe);
    return nullptr;
}

// Labelled as the service's own router labels its paths: a named method by its place among the
// names, another path under the prefix by the prefix.
rpc::Route TestRouter::route(std::string_view path) const
{
    if (!path.starts_with(path_prefix())) {
        return {};
    }
    if (path.substr(path_prefix().size()) == "throwing-router") {
        throw std::runtime_error("router blew up");
    }
    const auto names = method_names();
    const auto named = std::find(names.begin(), names.end(), path.substr(path_prefix().size()));
    if (named == names.end()) {
        return {nullptr, {.service_prefix = path_prefix()}};
    }
    return {handler_for(path),
            {.method = static_cast<std::size_t>(named - names.begin()), .service_prefix = path_prefix()}};
}

}  // namespace qm_test
