/*
 * Carries one Redis command at a time over an Asio socket, with hiredis used purely as formatter
 * and parser. A connected socket is wrapped together with a reply reader and a receive buffer; a
 * command is written whole, then received bytes are fed to the reader until it yields a reply. The
 * reader keeps partial input between reads, so commands on one link must not overlap.
 */
#include "async_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>

namespace qmbench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t read_chunk = 16384;

// Frees the formatted command on every way out, including an exception during the write. It lives
// in the coroutine frame, so the bytes stay valid while the write is suspended.
struct CommandText {
    char* text = nullptr;
    ~CommandText() { redisFreeCommand(text); }
};

}  // namespace

AsyncLink::AsyncLink(tcp::socket socket) : socket_(std::move(socket)), reader_(redisReaderCreate()), buffer_(read_chunk)
{
    if (!reader_) {
        throw std::runtime_error("cannot create a redis reply reader");
    }
}

asio::awaitable<AsyncLink> AsyncLink::open(RedisEndpoint endpoint)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint target(asio::ip::make_address(endpoint.host), static_cast<unsigned short>(endpoint.port));
    co_await socket.async_connect(target, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_return AsyncLink(std::move(socket));
}

asio::awaitable<ReplyPtr> AsyncLink::command(std::vector<std::string> args)
{
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    // Pointers and lengths refer into args, which the coroutine holds by value; explicit lengths
    // let arguments contain zero bytes.
    for (const auto& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    CommandText formatted;
    const int length =
        redisFormatCommandArgv(&formatted.text, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (length < 0) {
        throw std::runtime_error("cannot format a redis command");
    }
    co_await asio::async_write(socket_, asio::buffer(formatted.text, static_cast<std::size_t>(length)),
                               asio::use_awaitable);
    // A null reply means more bytes are needed. A 40,000-byte reply takes at least three reads of
    // up to 16,384 bytes. A closed connection makes the read throw, which ends the loop.
    for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
            throw std::runtime_error("redis protocol error");
        }
        if (raw != nullptr) {
            ReplyPtr reply(static_cast<redisReply*>(raw));
            if (reply->type == REDIS_REPLY_ERROR) {
                throw std::runtime_error("redis error: " + std::string(reply->str, reply->len));
            }
            co_return reply;
        }
        const std::size_t received = co_await socket_.async_read_some(asio::buffer(buffer_), asio::use_awaitable);
        redisReaderFeed(reader_.get(), buffer_.data(), received);
    }
}

}  // namespace qmbench
