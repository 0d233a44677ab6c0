#include "server/listen_address.hpp"

#include "quillmarsh/util/config_error.hpp"
#include "quillmarsh/util/net_address.hpp"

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

}  // namespace quillmarsh::api::server
