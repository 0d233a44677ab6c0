// URL text as the configuration gives it ("api.upstream_url", "http_access_controller.upstream_url"):
// the WHATWG URL parser, the serialisation and the percent-decoding the store applies to the user
// name and password. A parsed URL serialises to printable ASCII (an opaque path keeps its spaces),
// and its serialisation parses back to the same URL (the standard's own round-trip property).

#include "fuzz_input.hpp"  // QM_FUZZ_CHECK

#include "quillmarsh/util/whatwg_url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using quillmarsh::util::parse_url;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto url = parse_url(text, &why);
    if (!url) {
        QM_FUZZ_CHECK(!why.empty());
        return 0;
    }
    const std::string href = url->href();
    for (const char c : href)
        QM_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    const auto again = parse_url(href);
    QM_FUZZ_CHECK(again.has_value());
    QM_FUZZ_CHECK(*again == *url);
    QM_FUZZ_CHECK(again->href() == href);
    (void)quillmarsh::util::percent_decode(url->username);
    (void)quillmarsh::util::percent_decode(url->password);
    return 0;
}
