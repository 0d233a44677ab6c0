#include "server/server_readiness.hpp"

#include <utility>

namespace quillmarsh::api::server {

namespace {

const std::string draining_reason = "draining: the server is stopping";

}  // namespace

ServerReadiness::ServerReadiness(ReadinessCheck check, std::chrono::steady_clock::duration fresh_for)
    : check_(std::move(check)), fresh_for_(fresh_for)
{}

boost::asio::awaitable<std::optional<std::string>> ServerReadiness::now()
{
    if (draining()) {
        co_return draining_reason;
    }
    {
        std::lock_guard lock(mutex_);
        checking_ = true;
    }
    co_return co_await run_check();
}

boost::asio::awaitable<std::optional<std::string>> ServerReadiness::recent()
{
    if (draining()) {
        co_return draining_reason;
    }
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // While a check runs, the last answer stands, however old.
        if (known_ && (checking_ || now - known_->at < fresh_for_)) {
            co_return known_->problem;
        }
        checking_ = true;  // claimed here, so a probe arriving meanwhile takes the last answer
    }
    co_return co_await run_check();
}

boost::asio::awaitable<bool> ServerReadiness::serving_recently()
{
    const std::optional<std::string> problem = co_await recent();
    co_return !problem.has_value();
}

// Called with checking_ set, which it clears on every way out. The check never throws but may be
// cancelled with its caller: then nothing is kept, and the next probe checks again.
boost::asio::awaitable<std::optional<std::string>> ServerReadiness::run_check()
{
    struct Checking {
        explicit Checking(ServerReadiness& readiness) : readiness(readiness) {}
        ~Checking()
        {
            std::lock_guard lock(readiness.mutex_);
            readiness.checking_ = false;
        }
        ServerReadiness& readiness;
    };
    const Checking checking(*this);
    if (!check_) {
        co_return std::nullopt;
    }
    std::optional<std::string> problem = co_await check_();
    keep(problem);
    co_return problem;
}

void ServerReadiness::keep(const std::optional<std::string>& problem)
{
    std::lock_guard lock(mutex_);
    known_ = Known{problem, std::chrono::steady_clock::now()};
}

}  // namespace quillmarsh::api::server
