#include "service_caller.hpp"

#include "rpc/message_limits.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace quillmarsh::client {
namespace {

std::shared_ptr<grpc::ChannelCredentials> credentials(const ChannelSecurity& security)
{
    if (!security.tls) {
        return grpc::InsecureChannelCredentials();
    }
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = security.trusted_pem;
    options.pem_cert_chain = security.certificate_pem;
    options.pem_private_key = security.key_pem;
    return grpc::SslCredentials(options);
}

std::shared_ptr<grpc::Channel> channel(const std::string& server, const ChannelSecurity& security)
{
    grpc::ChannelArguments arguments;
    // The library's own limit is 4 MiB, a quarter of the largest answer the server sends: accept
    // every answer it can send.
    arguments.SetMaxReceiveMessageSize(static_cast<int>(quillmarsh::api::rpc::max_response_message_bytes));
    if (security.tls && !security.authority.empty()) {
        arguments.SetSslTargetNameOverride(security.authority);
    }
    return grpc::CreateCustomChannel(server, credentials(security), arguments);
}

}  // namespace

ServiceCaller::ServiceCaller(const std::string& server, std::chrono::milliseconds deadline,
                             const ChannelSecurity& security)
    : stub_(trafficstats::ClientData::NewStub(channel(server, security))), deadline_(deadline)
{}

std::unique_ptr<grpc::ClientContext> ServiceCaller::context() const
{
    // gRPC does not allow a ClientContext to be reused, so each call needs its own. The deadline
    // is a point in time, counted from this moment.
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + deadline_);
    return context;
}

grpc::Status ServiceCaller::get(const std::string& client_ip, trafficstats::SingleClientResponse& answer)
{
    trafficstats::ClientRequest request;
    request.set_client_ip(client_ip);
    // The temporary context lives until the end of this statement, and so outlasts the blocking
    // call that uses it.
    return stub_->get(context().get(), request, &answer);
}

grpc::Status ServiceCaller::top(std::int32_t max_results, trafficstats::MultiClientResponse& answer)
{
    trafficstats::TopRequest request;
    request.set_max_results(max_results);
    return stub_->top(context().get(), request, &answer);
}

grpc::Status ServiceCaller::over(std::int32_t over, trafficstats::MultiClientResponse& answer)
{
    trafficstats::OverRequest request;
    request.set_over(over);
    return stub_->over(context().get(), request, &answer);
}

grpc::Status ServiceCaller::blocks(std::uint32_t hours_back, const std::vector<std::int32_t>& type_filter,
                                   trafficstats::BlockQueryResult& answer)
{
    trafficstats::BlockRequest request;
    request.set_hours_back(hours_back);
    for (const auto type : type_filter) {
        request.add_type_filter(type);
    }
    return stub_->blocks(context().get(), request, &answer);
}

}  // namespace quillmarsh::client
