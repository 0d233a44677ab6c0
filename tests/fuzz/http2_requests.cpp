// The request side of the front in-process: a valid client preface and SETTINGS, then fuzzed
// frames into the HTTP/2 session and the gRPC dispatcher, with the real service dispatcher
// (paths, decoders, encoders) in front of a stub service that answers at once. Every call runs on
// one single-threaded io_context, polled after each frame; the server's output is drained and
// dropped. Sanitizers and leak checks are the oracle: no input may crash, leak or throw out.

#include "fuzz_input.hpp"

#include "rpc/dispatcher.hpp"
#include "service/client_data.hpp"
#include "service/client_data_server.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

namespace api = quillmarsh::api;
namespace wire = quillmarsh::api::wire;
using qm_fuzz::FuzzInput;

// Answers every operation at once from its request; "over" refuses negative thresholds, so the
// failure path runs too.
class StubService final : public api::service::ClientData {
public:
    boost::asio::awaitable<wire::MultiClientResponse> top(wire::TopRequest request, api::service::CallMetadata,
                                                          std::shared_ptr<quillmarsh::util::CallMemory>) const override
    {
        co_return clients(request.max_results);
    }
    boost::asio::awaitable<wire::MultiClientResponse> over(wire::OverRequest request, api::service::CallMetadata,
                                                           std::shared_ptr<quillmarsh::util::CallMemory>) const override
    {
        if (request.over < 0)
            throw api::service::InvalidArgument("over must not be negative");
        co_return clients(request.over);
    }
    boost::asio::awaitable<wire::SingleClientResponse> get(wire::ClientRequest request, api::service::CallMetadata,
                                                           std::shared_ptr<quillmarsh::util::CallMemory>) const override
    {
        co_return wire::SingleClientResponse{.ip = request.client_ip, .classes = {{"dynamic", 1}}};
    }
    boost::asio::awaitable<wire::BlockQueryResult> blocks(wire::BlockRequest request, api::service::CallMetadata,
                                                          std::shared_ptr<quillmarsh::util::CallMemory>) const override
    {
        wire::BlockQueryResult result;
        for (const auto kind : request.type_filter) {
            if (result.results.size() == 2)
                break;
            result.results.push_back({.block_type = kind, .key = "k", .members = {{"m", request.hours_back}}});
        }
        co_return result;
    }

private:
    static wire::MultiClientResponse clients(std::int32_t count)
    {
        wire::MultiClientResponse response;
        for (std::int32_t i = 0; i < count && i < 3; ++i)
            response.clients.push_back({.ip = "10.0.0.1"});
        return response;
    }
};

constexpr std::uint8_t client_preface[] = {'P', 'R', 'I',  ' ',  '*',  ' ',  'H', 'T', 'T',  'P',  '/',  '2',
                                           '.', '0', '\r', '\n', '\r', '\n', 'S', 'M', '\r', '\n', '\r', '\n'};
constexpr std::uint8_t empty_settings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};

// One record of the input: a frame with a well-formed 9-byte header and a fuzzed payload, or
// (type 0xFF) raw bytes that may split or corrupt the framing.
std::vector<std::uint8_t> next_chunk(FuzzInput& input)
{
    const std::uint8_t type = input.byte();
    const std::uint8_t flags = input.byte();
    const std::uint8_t stream = input.byte();
    const std::size_t length = input.byte();
    std::vector<std::uint8_t> chunk;
    if (type != 0xFF) {
        // Selector v (low 7 bits): odd (client) stream id 2v - 1, or the even id 2v when the high bit
        // is set; 0 is the connection.
        const std::uint32_t v = stream & 0x7Fu;
        const std::uint32_t stream_id = v == 0 ? 0 : (stream & 0x80 ? 2 * v : 2 * v - 1);
        chunk = {0,
                 0,
                 static_cast<std::uint8_t>(length),
                 static_cast<std::uint8_t>(type % 11),
                 flags,
                 static_cast<std::uint8_t>(stream_id >> 24),
                 static_cast<std::uint8_t>(stream_id >> 16),
                 static_cast<std::uint8_t>(stream_id >> 8),
                 static_cast<std::uint8_t>(stream_id)};
    }
    for (std::size_t i = 0; i < length && !input.empty(); ++i)
        chunk.push_back(input.byte());
    return chunk;
}

// One connection's worth of the gRPC layer, on the fuzz thread.
struct Front {
    static constexpr std::size_t answer_budget_bytes = 32 * 1024 * 1024;
    boost::asio::io_context io;
    std::shared_ptr<api::service::ClientDataServer> router =
        std::make_shared<api::service::ClientDataServer>(std::make_shared<StubService>());
    std::shared_ptr<api::rpc::Dispatcher> dispatcher = std::make_shared<api::rpc::Dispatcher>(
        io.get_executor(), [this] { return api::rpc::CallPlace(io.get_executor()); }, router, [] {},
        api::rpc::ConnectionBudgets{
            .answer_bytes = answer_budget_bytes, .process = nullptr, .run_slots = nullptr, .memory = nullptr});
    std::vector<std::uint8_t> output;

    void feed(std::span<const std::uint8_t> bytes)
    {
        dispatcher->receive(bytes);
        run_and_drain();
    }

    void run_and_drain()
    {
        io.restart();
        io.poll();
        output.clear();
        dispatcher->drain_output(output, std::numeric_limits<std::size_t>::max());
        io.restart();
        io.poll();
    }

    ~Front()
    {
        dispatcher->close();
        io.restart();
        io.poll();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    Front front;
    front.feed(client_preface);
    front.feed(empty_settings);
    for (int frames = 0; frames < 64 && !input.empty(); ++frames) {
        if (front.dispatcher->broken() || !front.dispatcher->wants_read())
            break;
        front.feed(next_chunk(input));
    }
    return 0;
}
