#include "closing_hand_back.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace quillmarsh::redis {
namespace {

namespace asio = boost::asio;

// Redis answers an end of stream at once; this only bounds a Redis that has stopped reading.
constexpr std::chrono::seconds end_seen_wait{1};

// A socket whose sending side is shut, waiting for Redis to close its side. Lives as long as
// the two waits below; its slot goes back with it.
struct ClosingSocket {
    asio::generic::stream_protocol::socket socket;
    asio::steady_timer timer;
    RedisConnectionSlot slot;

    ClosingSocket(asio::generic::stream_protocol::socket s, RedisConnectionSlot held)
        : socket(std::move(s)), timer(socket.get_executor()), slot(std::move(held))
    {}
};

}  // namespace

void hand_back_once_closed(asio::generic::stream_protocol::socket& socket, RedisConnectionSlot slot) noexcept
{
    if (!socket.is_open()) {
        return;
    }
    slot.mark_closing();
    try {
        boost::system::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
        auto closing = std::make_shared<ClosingSocket>(std::move(socket), std::move(slot));
        closing->timer.expires_after(end_seen_wait);
        closing->timer.async_wait([closing](boost::system::error_code) {
            boost::system::error_code not_needed;
            closing->socket.close(not_needed);
        });
        // Whatever makes the socket readable (Redis's end of stream, a reset), or the timer's close,
        // ends the wait. Nothing is read: the socket closes either way, and a read attempted at
        // once would only find that Redis has not answered yet.
        closing->socket.async_wait(asio::socket_base::wait_read,
                                   [closing](boost::system::error_code) { closing->timer.cancel(); });
    } catch (...) {
        // No memory for the wait: close now; the slot goes back as this returns.
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

}  // namespace quillmarsh::redis
