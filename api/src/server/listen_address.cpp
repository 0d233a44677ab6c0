/*
 * Turns an address string into an endpoint and brings an acceptor to listening on it, reporting a
 * bad address or a refused socket step as std::system_error.
 */
#include "server/listen_address.hpp"

#include "quillmarsh/util/config_error.hpp"
#include "quillmarsh/util/net_address.hpp"

#include <string>
#include <system_error>

namespace quillmarsh::api::server {

boost::asio::ip::tcp::endpoint parse_listen_address(std::string_view address)
{
    try {
        const util::SocketAddress parsed = util::parse_socket_address(address);
        return {parsed.address, parsed.port};
    } catch (const util::ConfigError& error) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), error.what());
    }
}

void listen_at(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address, int backlog)
{
    const boost::asio::ip::tcp::endpoint endpoint = parse_listen_address(address);
    try {
        acceptor.open(endpoint.protocol());
        // Set between open and bind: the option needs an open descriptor and only counts for a
        // later bind.
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(backlog);
    } catch (const boost::system::system_error& e) {
        boost::system::error_code ignored;
        // Closing through an error code keeps a failing close from replacing the error being
        // reported.
        acceptor.close(ignored);
        throw std::system_error(e.code(), "listening on " + std::string(address));
    }
}

}  // namespace quillmarsh::api::server
