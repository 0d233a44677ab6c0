/*
 * Makes one blocking HTTP exchange with a server on loopback and returns status, body and headers,
 * or nothing when a step throws. The target is sent as given, so callers pass query values through
 * url_encode() first.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <cstdio>

namespace qm_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::optional<HttpReply> http_request(std::uint16_t port, const std::string& target, const std::string& method,
                                      std::chrono::seconds limit)
{
    try {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(limit);
        stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        // 11 is Beast's notation for HTTP/1.1.
        http::request<http::string_body> request(http::string_to_verb(method), target, 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.set(http::field::connection, "close");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        HttpReply reply{static_cast<int>(response.result_int()), response.body(), {}};
        for (const auto& field : response) {
            std::string name(field.name_string());
            for (char& c : name) {
                // Header names ignore case, so one spelling lets tests look them up directly. When
                // a header is repeated, the last value stays.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            reply.headers[name] = std::string(field.value());
        }
        return reply;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string url_encode(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // isalnum is undefined for negative values other than EOF, which bytes from 0x80 up would
        // be where char is signed.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            // A percent sign, two digits and the final null. A blank becomes %20; a UTF-8
            // character of two bytes becomes two such groups.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

}  // namespace qm_test
