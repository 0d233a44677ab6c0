// Encoding responses the way the service does: compute the length, allocate, write once.

#include "wire/encode.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh::api::wire;

// A busy client: 1,000 URLs and 100 user agents.
SingleClientResponse busy_client(int seed)
{
    // The content depends on the seed alone, so runs encode the same data. Seeds 0 to 9 also give
    // clients with different addresses and URL keys.
    SingleClientResponse report;
    report.ip = "10.20." + std::to_string(seed) + ".30";
    for (const char* name : {"human", "bot", "scanner", "crawler", "abuse"}) {
        report.classes[name] = static_cast<std::uint64_t>(seed) * 3 + 1;
    }
    for (int index = 0; index < 1000; ++index) {
        // The index makes each key distinct, so all 1000 entries survive; the counts cycle through
        // 1 to 250, which mixes one-byte and two-byte varints.
        report.urls["/catalog/products/" + std::to_string(index) + "/details?ref=campaign-" + std::to_string(seed)] =
            static_cast<std::uint64_t>(index) % 250 + 1;
    }
    for (int index = 0; index < 100; ++index) {
        report.user_agents["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0."
                           + std::to_string(index)] = static_cast<std::uint64_t>(index) + 1;
    }
    report.vhosts = {"www.example.org", "shop.example.org"};
    return report;
}

// Ten busy clients make 10,000 URL entries and 1,000 user agents in one message.
MultiClientResponse busy_clients()
{
    MultiClientResponse response;
    for (int seed = 0; seed < 10; ++seed) {
        response.clients.push_back(busy_client(seed));
    }
    return response;
}

// A full day of hourly lists with 200 members each, 4,800 in all. Even hours carry type 0 and a
// _429 name, odd hours type 1 and _418.
BlockQueryResult block_lists()
{
    BlockQueryResult result;
    for (int hour = 0; hour < 24; ++hour) {
        BlockTpResult list{hour % 2, "qm_2026121406_" + std::to_string(hour) + (hour % 2 ? "_418" : "_429"), {}};
        for (int member = 0; member < 200; ++member) {
            list.members.emplace_back("198.51." + std::to_string(hour) + "." + std::to_string(member),
                                      static_cast<std::uint64_t>(member) + 1);
        }
        result.results.push_back(std::move(list));
    }
    return result;
}

template <typename Message>
void run_encode(benchmark::State& state, const Message& message)
{
    // Declared outside the loop because the throughput and the counter below need the size after
    // the last iteration.
    std::size_t size = 0;
    for (auto _ : state) {
        size = encoded_size(message);
        // The buffer is allocated and zero-filled on each pass, so that cost belongs to the
        // measured time. encode_into gets a buffer of exactly the size just computed, so the two
        // functions must agree on the length.
        std::vector<std::uint8_t> out(size);
        encode_into(message, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["message_bytes"] = static_cast<double>(size);
}

// Takes the same message as run_encode but allocates and writes nothing, so the difference between
// the two timings is the cost of the buffer and the write.
template <typename Message>
void run_size_only(benchmark::State& state, const Message& message)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoded_size(message));
    }
}

// The message is built while the argument is evaluated, before the timing loop starts.
void BM_EncodeSingleClientResponse(benchmark::State& state) { run_encode(state, busy_client(1)); }
BENCHMARK(BM_EncodeSingleClientResponse);

void BM_EncodeMultiClientResponse_10(benchmark::State& state) { run_encode(state, busy_clients()); }
BENCHMARK(BM_EncodeMultiClientResponse_10);

void BM_EncodeBlockQueryResult(benchmark::State& state) { run_encode(state, block_lists()); }
BENCHMARK(BM_EncodeBlockQueryResult);

// The size pass alone, to show what computing the length costs within the whole encode.
void BM_EncodedSizeOnly_MultiClientResponse_10(benchmark::State& state) { run_size_only(state, busy_clients()); }
BENCHMARK(BM_EncodedSizeOnly_MultiClientResponse_10);

}  // namespace
