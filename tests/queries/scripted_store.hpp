#pragma once
// A stand-in for Redis on loopback, for what a real one will not do on cue: each command is
// answered with the raw reply a script gives, or the connection is dropped when it gives none.

#include "quillmarsh/redis/store_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm_test {

class ScriptedStore {
public:
    // The reply to `command`, the `same_before`-th of its name; nothing: drop the connection.
    using Script = std::function<std::optional<std::string>(const std::vector<std::string>& command, int same_before)>;

    explicit ScriptedStore(Script script);

    quillmarsh::redis::StoreClient client() const;

    // Runs `call` while the store serves it, and hands back its result or exception.
    template <typename T>
    T serve_while(boost::asio::awaitable<T> call)
    {
        using namespace boost::asio::experimental::awaitable_operators;
        std::optional<T> value;
        std::exception_ptr failure;
        auto done =
            boost::asio::co_spawn(io_, settle(std::move(call), &value, &failure) || serve(), boost::asio::use_future);
        io_.restart();
        io_.run_for(std::chrono::seconds(30));  // a guard against a hang, not a speed check
        if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            throw std::runtime_error("the call on the scripted store did not finish in time");
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*value);
    }

    int connections() const { return connections_; }
    int commands_seen() const { return commands_seen_; }

private:
    // Always ends normally, so that the race above ends with the call whatever its outcome.
    template <typename T>
    static boost::asio::awaitable<void> settle(boost::asio::awaitable<T> call, std::optional<T>* value,
                                               std::exception_ptr* failure)
    {
        try {
            *value = co_await std::move(call);
        } catch (...) {
            *failure = std::current_exception();
        }
    }

    boost::asio::awaitable<void> serve();
    boost::asio::awaitable<void> answer(boost::asio::ip::tcp::socket socket);

    Script script_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::map<std::string, int> seen_by_name_;
    int connections_ = 0;
    int commands_seen_ = 0;
};

}  // namespace qm_test
