#pragma once
// The service interface: the four operations of trafficstats.ClientData. An operation either
// returns its response or throws: InvalidArgument for a request it refuses, any other exception for
// a failed query (answered as status 13 with the exception's message). Each charges what it builds
// to the call's working memory; util::MemoryExhausted (the call passed its cap, or the process its
// budget) is answered as status 8 with its message.

#include "rpc/call_metadata.hpp"
#include "wire/messages.hpp"

#include "quillmarsh/util/memory_account.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <stdexcept>

namespace quillmarsh::api::service {

// The call's request metadata as the gRPC layer hands it over; the queries name it through the
// service, which they build on, never through the front.
using CallMetadata = rpc::CallMetadata;

class InvalidArgument : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ClientData {
public:
    virtual ~ClientData() = default;
    virtual boost::asio::awaitable<wire::MultiClientResponse> top(wire::TopRequest request, CallMetadata metadata,
                                                                  std::shared_ptr<util::CallMemory> memory) const = 0;
    virtual boost::asio::awaitable<wire::MultiClientResponse> over(wire::OverRequest request, CallMetadata metadata,
                                                                   std::shared_ptr<util::CallMemory> memory) const = 0;
    virtual boost::asio::awaitable<wire::SingleClientResponse> get(wire::ClientRequest request, CallMetadata metadata,
                                                                   std::shared_ptr<util::CallMemory> memory) const = 0;
    virtual boost::asio::awaitable<wire::BlockQueryResult> blocks(wire::BlockRequest request, CallMetadata metadata,
                                                                  std::shared_ptr<util::CallMemory> memory) const = 0;
};

}  // namespace quillmarsh::api::service
