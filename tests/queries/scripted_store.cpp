/*
 * Plays a Redis server on a loopback socket, with a script function choosing each raw reply.
 * serve() takes one connection at a time: answer() must return, because the peer closed or the
 * script gave no reply, before the next is accepted. CommandReader cuts the received bytes into
 * commands. The counters belong to the store, so they run on when a client reconnects.
 */
#include "scripted_store.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>

namespace qm_test {
namespace {

namespace asio = boost::asio;

// The commands a client sends, read with hiredis's reader (they are RESP arrays of bulk strings).
class CommandReader {
public:
    CommandReader() : reader_(redisReaderCreate(), redisReaderFree) {}

    void feed(const char* bytes, std::size_t count) { redisReaderFeed(reader_.get(), bytes, count); }

    std::optional<std::vector<std::string>> next()
    {
        void* parsed = nullptr;
        // An incomplete command leaves `parsed` null with REDIS_OK; its bytes stay in the reader
        // until feed() brings the rest.
        if (redisReaderGetReply(reader_.get(), &parsed) != REDIS_OK || parsed == nullptr) {
            return std::nullopt;
        }
        const std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(parsed),
                                                                            freeReplyObject);
        std::vector<std::string> command;
        for (std::size_t i = 0; i < reply->elements; ++i) {
            command.emplace_back(reply->element[i]->str, reply->element[i]->len);
        }
        return command;
    }

private:
    std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader_;
};

}  // namespace

// Port 0 lets the system pick a free port, which client() reads back from the acceptor.
ScriptedStore::ScriptedStore(Script script)
    : script_(std::move(script)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0})
{}

quillmarsh::redis::StoreClient ScriptedStore::client() const
{
    return quillmarsh::redis::init_client("redis://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()));
}

asio::awaitable<void> ScriptedStore::serve()
{
    for (;;) {
        asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
        ++connections_;
        co_await answer(std::move(socket));
    }
}

asio::awaitable<void> ScriptedStore::answer(asio::ip::tcp::socket socket)
{
    CommandReader reader;
    std::array<char, 4096> buffer{};
    for (;;) {
        // as_tuple delivers the end of the connection as an error value instead of an exception,
        // which would otherwise end serve() as well.
        const auto [error, count] =
            co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
        reader.feed(buffer.data(), count);
        // One read may hold several pipelined commands, so all complete ones are answered before
        // reading again.
        while (std::optional<std::vector<std::string>> command = reader.next()) {
            ++commands_seen_;
            // The script sees the count before this command: 0 for the first of a name, 1 for the
            // second.
            const int same_before = seen_by_name_[command->at(0)]++;
            const std::optional<std::string> reply = script_(*command, same_before);
            if (!reply) {
                co_return;  // the socket closes with this coroutine
            }
            co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
        }
    }
}

}  // namespace qm_test
