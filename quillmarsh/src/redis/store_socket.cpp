#include "store_socket.hpp"

#include "closing_hand_back.hpp"
#include "name_lookup.hpp"
#include "reply_folds.hpp"

#include "quillmarsh/redis/store_error.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sys/socket.h>

namespace quillmarsh::redis {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using GenericEndpoint = asio::generic::stream_protocol::endpoint;

constexpr std::size_t read_chunk = 16 * 1024;

// A connection heard from this recently is taken as open without looking at the socket: a loss in
// so short a gap is as likely as one just after a look, and a look is a syscall per command.
constexpr std::chrono::milliseconds quiet_before_look{1};

struct FreeCommand {
    void operator()(char* command) const { redisFreeSdsCommand(command); }
};

}  // namespace

StoreSocket::StoreSocket(asio::any_io_executor executor, std::shared_ptr<util::CallMemory> memory)
    : socket_(std::move(executor)), read_buffer_(std::make_unique_for_overwrite<char[]>(read_chunk)),
      buffers_(std::move(memory))
{}

asio::awaitable<void> StoreSocket::connect(const StoreClient& client)
{
    close();
    reader_.reset();
    if (const auto* tcp = std::get_if<TcpEndpoint>(&client.endpoint)) {
        co_await connect_tcp(*tcp);
    } else {
        const auto& unix_endpoint = std::get<UnixEndpoint>(client.endpoint);
        co_await socket_.async_connect(GenericEndpoint(asio::local::stream_protocol::endpoint(unix_endpoint.path)),
                                       use_awaitable);
    }
    last_heard_ = std::chrono::steady_clock::now();
    answered_ = false;
}

asio::awaitable<void> StoreSocket::connect_tcp(const TcpEndpoint& endpoint)
{
    std::vector<asio::ip::tcp::endpoint> candidates;
    boost::system::error_code not_an_address;
    const auto address = asio::ip::make_address(endpoint.host, not_an_address);
    if (!not_an_address) {
        candidates.emplace_back(address, endpoint.port);  // no resolver round trip for a literal address
    } else {
        candidates = co_await look_up(socket_.get_executor(), endpoint.host, endpoint.port);
    }
    boost::system::system_error last_failure(asio::error::host_not_found);
    for (const auto& candidate : candidates) {
        try {
            co_await socket_.async_connect(GenericEndpoint(candidate), use_awaitable);
            socket_.set_option(asio::ip::tcp::no_delay(true));  // one small request, then wait
            co_return;
        } catch (const boost::system::system_error& failure) {
            if (failure.code() == asio::error::operation_aborted) {
                throw;
            }
            last_failure = failure;
            close();
        }
    }
    throw last_failure;
}

asio::awaitable<ReplyEnd> StoreSocket::exchange(const std::vector<std::string>& args, ReplyFold& fold)
{
    argv_.clear();
    argv_lengths_.clear();
    for (const auto& arg : args) {
        argv_.push_back(arg.data());
        argv_lengths_.push_back(arg.size());
    }
    // The sds formatter writes the lengths itself; the plain one calls sprintf for each argument,
    // which was a sixth of the server's own instructions per call.
    sds formatted = nullptr;
    const int length =
        redisFormatSdsCommandArgv(&formatted, static_cast<int>(argv_.size()), argv_.data(), argv_lengths_.data());
    std::unique_ptr<char, FreeCommand> command(formatted);
    if (length < 0 || !command) {
        throw StoreError("cannot format the Redis command");
    }
    co_await asio::async_write(socket_, asio::buffer(command.get(), static_cast<std::size_t>(length)), use_awaitable);
    command.reset();

    charge_buffers();
    for (;;) {
        auto end = reader_.next(fold);
        charge_buffers();
        if (end) {
            last_heard_ = std::chrono::steady_clock::now();
            answered_ = true;
            co_return std::move(*end);
        }
        const std::size_t received =
            co_await socket_.async_read_some(asio::buffer(read_buffer_.get(), read_chunk), use_awaitable);
        reader_.feed(read_buffer_.get(), received);
        charge_buffers();
    }
}

// The bytes of a reply that is not yet parsed are held here: the partly read element and what came
// after it in the same read.
void StoreSocket::charge_buffers() { buffers_.resize(read_chunk + reader_.buffered_capacity()); }

bool StoreSocket::still_open()
{
    if (!socket_.is_open() || reader_.holds_unread()) {
        return false;
    }
    if (std::chrono::steady_clock::now() - last_heard_ < quiet_before_look) {
        return true;
    }
    char byte = 0;
    const auto peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::optional<std::string> StoreSocket::error_left_behind() noexcept
{
    if (answered_ || !socket_.is_open()) {
        return std::nullopt;
    }
    try {
        for (;;) {
            const auto received = ::recv(socket_.native_handle(), read_buffer_.get(), read_chunk, MSG_DONTWAIT);
            if (received <= 0) {
                break;
            }
            reader_.feed(read_buffer_.get(), static_cast<std::size_t>(received));
        }
        IgnoreFold ignored;
        auto end = reader_.next(ignored);
        if (end) {
            return std::move(end->error);
        }
    } catch (...) {
        // An unreadable rest tells nothing.
    }
    return std::nullopt;
}

void StoreSocket::close_and_hand_back(RedisConnectionSlot slot) noexcept
{
    hand_back_once_closed(socket_, std::move(slot));
}

void StoreSocket::close() noexcept
{
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace quillmarsh::redis
