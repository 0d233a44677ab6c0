#include "name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>

namespace quillmarsh::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Shared by the lookup's completion and the coroutine waiting for it; whichever ends last frees it.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor)
        : resolver(executor), finished(executor, asio::steady_timer::time_point::max())
    {}

    tcp::resolver resolver;
    asio::steady_timer finished;  // never expires: cancelled when the lookup completes
    std::optional<boost::system::error_code> error;
    std::vector<tcp::endpoint> endpoints;
};

}  // namespace

asio::awaitable<std::vector<tcp::endpoint>> look_up(asio::any_io_executor executor, std::string host,
                                                    std::uint16_t port)
{
    auto lookup = std::make_shared<Lookup>(executor);
    lookup->resolver.async_resolve(host, std::to_string(port),
                                   [lookup](boost::system::error_code error, tcp::resolver::results_type results) {
                                       lookup->error = error;
                                       for (const auto& entry : results) {
                                           lookup->endpoints.push_back(entry.endpoint());
                                       }
                                       lookup->finished.cancel();
                                   });
    // A timer's wait ends at once on cancellation, where the resolver's own would not.
    co_await lookup->finished.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!lookup->error) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (*lookup->error) {
        throw boost::system::system_error(*lookup->error);
    }
    co_return std::move(lookup->endpoints);
}

}  // namespace quillmarsh::redis
