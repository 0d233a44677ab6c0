/*
 * Makes one TCP connection to the loopback address and hands the open descriptor to the caller,
 * who has to close it. The connect itself always runs in blocking mode, so a refusal is reported
 * here even when the options ask for a non-blocking socket.
 */
#include "h2_client/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qm_test {

int connect_loopback(std::uint16_t port, const LoopbackOptions& options)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    // Set before connect because TCP settles its window scale during the handshake.
    if (options.receive_buffer_bytes > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer_bytes, sizeof options.receive_buffer_bytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, as close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "connect");
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (options.non_blocking) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        const auto milliseconds = options.read_timeout.count();
        // 1500 ms becomes 1 s and 500000 us.
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    return fd;
}

}  // namespace qm_test
