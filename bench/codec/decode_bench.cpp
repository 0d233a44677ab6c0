// Decoding each request type from a received buffer.

#include "wire/decode.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using quillmarsh::api::wire::decode_block_request;
using quillmarsh::api::wire::decode_client_request;
using quillmarsh::api::wire::decode_over_request;
using quillmarsh::api::wire::decode_top_request;

using Bytes = std::vector<std::uint8_t>;

// The cast keeps the low eight bits and the OR sets the continuation flag, so no mask is needed.
// 1000 gives e8 and then 07.
void append_varint(Bytes& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// The tag 0x0A is field 1, length-delimited, followed by the text's length and bytes.
Bytes client_request(std::string_view client_ip)
{
    Bytes out{0x0A};
    append_varint(out, client_ip.size());
    out.insert(out.end(), client_ip.begin(), client_ip.end());
    return out;
}

Bytes int32_request(std::int32_t value)
{
    Bytes out{0x08};
    // Sign extension to 64 bits makes -1 the longest varint, ten bytes, while 100 takes one.
    append_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
    return out;
}

Bytes block_request(std::size_t filter_count, std::uint32_t hours_back)
{
    Bytes packed;
    for (std::size_t index = 0; index < filter_count; ++index) {
        // The values alternate between 0 and 1, so each is a one-byte varint and the packed length
        // equals filter_count.
        packed.push_back(static_cast<std::uint8_t>(index % 2));
    }
    Bytes out{0x0A};
    append_varint(out, packed.size());
    out.insert(out.end(), packed.begin(), packed.end());
    // A two-byte tag: 0x88 0x01 decodes to 136, which is field 17 with the varint wire type. With
    // 1000 filters and 24 hours the message is 1 + 2 + 1000 + 2 + 1 = 1006 bytes.
    out.insert(out.end(), {0x88, 0x01});
    append_varint(out, hours_back);
    return out;
}

// The request is built once by the caller, so the loop times decoding and the destruction of its
// result, not the making of the bytes.
template <typename Decode>
void run_decode(benchmark::State& state, const Bytes& bytes, Decode decode)
{
    for (auto _ : state) {
        auto decoded = decode(bytes);
        // Keeps the compiler from dropping a decode whose result is otherwise unused.
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeClientRequest_IPv4(benchmark::State& state)
{
    run_decode(state, client_request("192.168.100.200"), decode_client_request);
}
BENCHMARK(BM_DecodeClientRequest_IPv4);

void BM_DecodeClientRequest_IPv6(benchmark::State& state)
{
    run_decode(state, client_request("2001:db8:85a3::8a2e:370:7334"), decode_client_request);
}
BENCHMARK(BM_DecodeClientRequest_IPv6);

void BM_DecodeTopRequest(benchmark::State& state) { run_decode(state, int32_request(100), decode_top_request); }
BENCHMARK(BM_DecodeTopRequest);

void BM_DecodeTopRequest_TenByteVarint(benchmark::State& state)
{
    run_decode(state, int32_request(-1), decode_top_request);
}
BENCHMARK(BM_DecodeTopRequest_TenByteVarint);

void BM_DecodeOverRequest(benchmark::State& state) { run_decode(state, int32_request(1000), decode_over_request); }
BENCHMARK(BM_DecodeOverRequest);

void BM_DecodeBlockRequest(benchmark::State& state)
{
    run_decode(state, block_request(static_cast<std::size_t>(state.range(0)), 24), decode_block_request);
}
// The argument is the filter count, so the pair sets a small request beside one dominated by its
// packed field.
BENCHMARK(BM_DecodeBlockRequest)->Arg(2)->Arg(1000);

}  // namespace
