#include "grpc_client/grpc_call.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <future>
#include <ostream>

namespace qm_test {
namespace {

grpc::ChannelArguments channel_arguments(ClientDeadline deadline)
{
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(-1);
    arguments.SetInt(GRPC_ARG_ENABLE_DEADLINE_CHECKS, deadline == ClientDeadline::enforced ? 1 : 0);
    return arguments;
}

std::string bytes_of(grpc::ByteBuffer& buffer)
{
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (buffer.Dump(&slices).ok()) {
        for (const auto& slice : slices) {
            bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
        }
    }
    return bytes;
}

}  // namespace

void PrintTo(const CallResult& result, std::ostream* out)
{
    *out << "status " << result.code << " \"" << result.message << "\", " << result.body.size() << " response bytes";
}

CallResult unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                      const std::string& request, const CallOptions& options)
{
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + options.deadline);
    for (const auto& [name, value] : options.metadata) {
        context.AddMetadata(name, value);
    }
    if (options.gzip) {
        context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    }
    const grpc::Slice slice(request);
    const grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer response_buffer;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, path, grpc::StubOptions(), &request_buffer, &response_buffer,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    const grpc::Status status = done.get_future().get();
    CallResult result{status.error_code(), status.error_message(), {}};
    if (status.ok()) {
        result.body = bytes_of(response_buffer);
    }
    return result;
}

std::shared_ptr<grpc::Channel> plaintext_channel(const std::string& target, ClientDeadline deadline)
{
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), channel_arguments(deadline));
}

std::shared_ptr<grpc::Channel> tls_channel(const std::string& target, const std::string& authority_pem,
                                           ClientDeadline deadline, const ClientCertificate* identity)
{
    grpc::SslCredentialsOptions trust;
    trust.pem_root_certs = authority_pem;
    if (identity != nullptr) {
        trust.pem_cert_chain = identity->certificate_pem;
        trust.pem_private_key = identity->key_pem;
    }
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(trust), channel_arguments(deadline));
}

}  // namespace qm_test
