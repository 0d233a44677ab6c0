#pragma once
// A response as HTTP/2 sends it: header fields, then optionally a body and trailers.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::api::h2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
    HeaderList headers;
    // Sent in DATA frames after the headers.
    std::vector<std::uint8_t> body;
    // Sent after the body, ending the stream. Without trailers the stream ends with the body, or
    // with the headers when the body is empty.
    std::optional<HeaderList> trailers;
};

}  // namespace quillmarsh::api::h2
