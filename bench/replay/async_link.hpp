#pragma once
// One Redis connection on Asio for the replay: commands are formatted by hiredis, replies parsed by
// hiredis's reader, one command in flight at a time, as the service's store connection works.

#include "replies.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qmbench {

struct RedisEndpoint {
    std::string host = "127.0.0.1";
    int port = 6379;
};

struct ReaderDeleter {
    void operator()(redisReader* reader) const { redisReaderFree(reader); }
};

class AsyncLink {
public:
    // Connects on the awaiting coroutine's executor; throws on failure.
    static boost::asio::awaitable<AsyncLink> open(RedisEndpoint endpoint);

    // Sends one command and waits for its reply; an I/O failure or an error reply throws.
    boost::asio::awaitable<ReplyPtr> command(std::vector<std::string> args);

private:
    explicit AsyncLink(boost::asio::ip::tcp::socket socket);

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<redisReader, ReaderDeleter> reader_;
    std::vector<char> buffer_;
};

}  // namespace qmbench
