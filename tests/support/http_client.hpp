#pragma once
// A plain HTTP/1.1 client for the tests of the metrics listener and of a Prometheus server: one
// request per connection, synchronous, on loopback.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qm_test {

struct HttpReply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
};

// Sends `method target` to 127.0.0.1:port and reads the whole answer; nothing when the connection
// fails or ends without an answer, or `limit` passes (a guard against a hang, not a speed check).
std::optional<HttpReply> http_request(std::uint16_t port, const std::string& target, const std::string& method = "GET",
                                      std::chrono::seconds limit = std::chrono::seconds(20));

// Percent-encodes a query parameter value.
std::string url_encode(const std::string& text);

}  // namespace qm_test
