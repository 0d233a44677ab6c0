// The response encoders: a message built from the fuzz input, encoded by us, parsed back by
// libprotobuf, must equal the input. The encoded size must be exact: a buffer one byte short is
// refused with std::length_error before anything is written.

#include "fuzz_input.hpp"
#include "wire/proto_mirror.hpp"

#include "quillmarsh/util/utf8.hpp"
#include "wire/encode.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

namespace wire = quillmarsh::api::wire;
using qm_fuzz::FuzzInput;

// libprotobuf refuses strings that are not UTF-8 (and the queries only hand out checked texts):
// such a string is folded to ASCII.
std::string utf8_text(FuzzInput& input, std::size_t max)
{
    std::string text = input.text(max);
    if (!quillmarsh::util::is_valid_utf8(text)) {
        for (char& c : text)
            c = static_cast<char>(c & 0x7F);
    }
    return text;
}

wire::CountsByText count_map(FuzzInput& input)
{
    wire::CountsByText counts;
    for (std::size_t entries = input.count(4); entries > 0; --entries) {
        counts[utf8_text(input, 12)] = input.interesting_u64();
    }
    return counts;
}

wire::SingleClientResponse single_client(FuzzInput& input)
{
    wire::SingleClientResponse message;
    message.ip = utf8_text(input, 40);
    message.classes = count_map(input);
    message.urls = count_map(input);
    for (std::size_t vhosts = input.count(3); vhosts > 0; --vhosts)
        message.vhosts.push_back(utf8_text(input, 20));
    message.user_agents = count_map(input);
    return message;
}

wire::MultiClientResponse multi_client(FuzzInput& input)
{
    wire::MultiClientResponse message;
    for (std::size_t clients = input.count(3); clients > 0; --clients)
        message.clients.push_back(single_client(input));
    return message;
}

wire::BlockQueryResult block_query(FuzzInput& input)
{
    wire::BlockQueryResult message;
    for (std::size_t results = input.count(3); results > 0; --results) {
        wire::BlockTpResult result;
        result.block_type = static_cast<std::int32_t>(input.interesting_u64());
        result.key = utf8_text(input, 30);
        const auto members = count_map(input);
        result.members.assign(members.begin(), members.end());
        message.results.push_back(std::move(result));
    }
    return message;
}

template <typename Proto, typename Message>
void round_trip(const Message& message)
{
    const std::size_t size = wire::encoded_size(message);
    std::vector<std::uint8_t> encoded(size);
    wire::encode_into(message, encoded);
    Proto parsed;
    QM_FUZZ_CHECK(parsed.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    QM_FUZZ_CHECK(qm_test::from_proto(parsed) == message);
    if (size > 0) {
        bool refused = false;
        try {
            wire::encode_into(message, std::span<std::uint8_t>(encoded.data(), size - 1));
        } catch (const std::length_error&) {
            refused = true;
        }
        QM_FUZZ_CHECK(refused);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    switch (input.byte() % 3) {
        case 0: round_trip<trafficstats::SingleClientResponse>(single_client(input)); break;
        case 1: round_trip<trafficstats::MultiClientResponse>(multi_client(input)); break;
        default: round_trip<trafficstats::BlockQueryResult>(block_query(input)); break;
    }
    return 0;
}
