#include "store_socket.hpp"

#include "closing_hand_back.hpp"
#include "name_lookup.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "reply_folds.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <hiredis/hiredis.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <poll.h>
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

// Exchanges under way on this thread: a worker runs its calls, and so their exchanges, on its one
// thread. Only a choice of order rests on it (StoreSocket::exchange), so a frame destroyed on
// another thread, which leaves its own thread's count one too high, costs nothing but that choice.
thread_local std::size_t exchanges_here = 0;

struct CountedExchange {
    CountedExchange() { ++exchanges_here; }
    ~CountedExchange()
    {
        if (exchanges_here > 0) {
            --exchanges_here;
        }
    }
    CountedExchange(const CountedExchange&) = delete;
    CountedExchange& operator=(const CountedExchange&) = delete;
};

[[noreturn]] void fail(int error) { throw boost::system::system_error(error, asio::error::get_system_category()); }

// Whether a connect in progress has ended (made or failed), looked at without waiting.
bool connect_ended(int descriptor)
{
    pollfd ready{descriptor, POLLOUT, 0};
    return ::poll(&ready, 1, 0) == 1;
}

// hiredis allocates the command as an sds string, which has to be released by its own function and
// not by delete.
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
        co_await connect_to(GenericEndpoint(asio::local::stream_protocol::endpoint(unix_endpoint.path)), false);
    }
    last_heard_ = std::chrono::steady_clock::now();
    answered_ = false;
}

asio::awaitable<void> StoreSocket::connect_tcp(const TcpEndpoint& endpoint)
{
    boost::system::error_code not_an_address;
    const auto address = asio::ip::make_address(endpoint.host, not_an_address);
    if (!not_an_address) {  // no resolver round trip for a literal address
        co_await connect_to(GenericEndpoint(asio::ip::tcp::endpoint(address, endpoint.port)), true);
        co_return;
    }
    const std::vector<asio::ip::tcp::endpoint> candidates =
        co_await look_up(socket_.get_executor(), endpoint.host, endpoint.port);
    // The failure is made into an exception only when it is the last: its message is formatted as
    // it is made.
    boost::system::error_code last_failure = asio::error::host_not_found;
    for (const auto& candidate : candidates) {
        try {
            co_await connect_to(GenericEndpoint(candidate), true);
            co_return;
        } catch (const boost::system::system_error& failure) {
            if (failure.code() == asio::error::operation_aborted) {
                throw;
            }
            last_failure = failure.code();
            close();
        }
    }
    throw boost::system::system_error(last_failure);
}

// A connection over loopback is made while connect() runs, though a non-blocking connect still
// says it is in progress: it is looked at once before waiting, which spares the reactor a
// registration for writing and the call a turn through it.
asio::awaitable<void> StoreSocket::connect_to(const GenericEndpoint& endpoint, bool tcp)
{
    socket_.open(endpoint.protocol());
    socket_.non_blocking(true);
    if (tcp) {
        socket_.set_option(asio::ip::tcp::no_delay(true));  // one small request, then wait
    }
    const int descriptor = socket_.native_handle();
    if (::connect(descriptor, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
        co_return;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        fail(errno);
    }
    if (!connect_ended(descriptor)) {
        co_await socket_.async_wait(asio::socket_base::wait_write, use_awaitable);
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        fail(errno);
    }
    if (error != 0) {
        fail(error);
    }
}

asio::awaitable<ReplyEnd> StoreSocket::exchange(const std::vector<std::string>& args, ReplyFold& fold)
{
    const CountedExchange counted;
    argv_.clear();
    argv_lengths_.clear();
    for (const auto& arg : args) {
        argv_.push_back(arg.data());
        argv_lengths_.push_back(arg.size());
    }
    // hiredis's sds formatter writes the lengths itself; the plain one calls sprintf for each
    // argument, which was a sixth of the server's own instructions per call.
    sds formatted = nullptr;
    const long long length =
        redisFormatSdsCommandArgv(&formatted, static_cast<int>(argv_.size()), argv_.data(), argv_lengths_.data());
    std::unique_ptr<char, FreeCommand> command(formatted);
    if (length < 0 || !command) {
        throw StoreError("cannot format the Redis command");
    }
    const auto command_buffer = asio::buffer(command.get(), static_cast<std::size_t>(length));
    command_bytes_ = command_buffer.size();
    charge_buffers();
    // With other exchanges under way here, the write completes through the worker's queue, after
    // what else is ready: by then the reply has often come, and the first read finds it. Alone,
    // nothing would run meanwhile and that turn would only add a look at the reactor: the command
    // is written at once (the socket does not block), and the rest, if any, as the socket takes it.
    std::size_t sent = 0;
    if (exchanges_here == 1) {
        boost::system::error_code refused;
        sent = socket_.write_some(command_buffer, refused);
        if (refused && refused != asio::error::would_block) {
            throw boost::system::system_error(refused);
        }
    }
    if (sent < command_buffer.size()) {
        co_await asio::async_write(socket_, command_buffer + sent, use_awaitable);
    }
    command.reset();
    command_bytes_ = 0;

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

// The socket holds the read buffer, the command's and the bytes of a reply not yet parsed (the
// partly read element and what came after it in the same read); charged anew only when one of
// their sizes has changed, which after the first exchanges is seldom.
void StoreSocket::charge_buffers()
{
    const std::size_t held = read_chunk + command_bytes_ + reader_.buffered_capacity();
    if (held != buffers_.held()) {
        buffers_.resize(held);
    }
}

bool StoreSocket::still_open()
{
    // Unread bytes answer no command that was sent. The next command would take them for its
    // reply, so the connection counts as closed.
    if (!socket_.is_open() || reader_.holds_unread()) {
        return false;
    }
    if (std::chrono::steady_clock::now() - last_heard_ < quiet_before_look) {
        return true;
    }
    char byte = 0;
    // Looks without waiting and without removing the byte. A result of 0 means the peer has closed
    // and 1 means data nobody asked for; only "nothing to read yet" shows a quiet, open
    // connection.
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
    // The error is dropped because this also runs while another failure is being handled, which it
    // must not replace. The reader is left alone here; connect() resets it.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace quillmarsh::redis
