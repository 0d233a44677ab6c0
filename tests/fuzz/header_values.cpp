// The request and response header values the front handles as text: the "grpc-timeout" parser
// against a reference reading of its grammar (1 to 8 digits, one unit letter; a timeout beyond
// the nanosecond range saturates), and the "grpc-message" percent-encoding, which must give
// printable ASCII that decodes back to the input.

#include "fuzz_input.hpp"  // QM_FUZZ_CHECK

#include "rpc/grpc_timeout.hpp"
#include "rpc/percent_encoding.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using quillmarsh::api::rpc::parse_grpc_timeout;
using quillmarsh::api::rpc::percent_encode_grpc_message;

std::optional<std::int64_t> nanoseconds_per_unit(char unit)
{
    switch (unit) {
        case 'H': return 3'600'000'000'000;
        case 'M': return 60'000'000'000;
        case 'S': return 1'000'000'000;
        case 'm': return 1'000'000;
        case 'u': return 1'000;
        case 'n': return 1;
        default: return std::nullopt;
    }
}

std::optional<std::chrono::nanoseconds> reference_timeout(std::string_view value)
{
    if (value.size() < 2 || value.size() > 9)
        return std::nullopt;
    const auto unit = nanoseconds_per_unit(value.back());
    if (!unit)
        return std::nullopt;
    qm_fuzz::WideSigned amount = 0;
    for (const char c : value.substr(0, value.size() - 1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        amount = amount * 10 + (c - '0');
    }
    const qm_fuzz::WideSigned total = amount * *unit;
    const qm_fuzz::WideSigned max = std::chrono::nanoseconds::max().count();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(total > max ? max : total));
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;  // lower case is not what we write
}

void check_percent_encoding(std::string_view message)
{
    const std::string encoded = percent_encode_grpc_message(message);
    std::string decoded;
    for (std::size_t index = 0; index < encoded.size(); ++index) {
        const auto c = static_cast<unsigned char>(encoded[index]);
        QM_FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
        if (c != '%') {
            decoded.push_back(static_cast<char>(c));
            continue;
        }
        QM_FUZZ_CHECK(index + 2 < encoded.size());
        const int high = hex_value(encoded[index + 1]);
        const int low = hex_value(encoded[index + 2]);
        QM_FUZZ_CHECK(high >= 0 && low >= 0);
        const int byte = high * 16 + low;
        // Only what must be escaped is: '%' itself and bytes outside 0x20-0x7E.
        QM_FUZZ_CHECK(byte == '%' || byte < 0x20 || byte > 0x7E);
        decoded.push_back(static_cast<char>(byte));
        index += 2;
    }
    QM_FUZZ_CHECK(decoded == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    QM_FUZZ_CHECK(parse_grpc_timeout(value) == reference_timeout(value));
    check_percent_encoding(value);
    return 0;
}
