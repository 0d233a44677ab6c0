#include "quillmarsh/util/fair_line_wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace quillmarsh::util {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One coroutine waiting: its place in the line, its deadline's timer and its completion handler.
// The place's wake-up owns it until its turn ends (granted or withdrawn).
template <typename Handler>
class Waiting final : public std::enable_shared_from_this<Waiting<Handler>> {
public:
    explicit Waiting(Handler handler)
        : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler))
    {}

    static void start(const FairLine& line, std::size_t units,
                      std::optional<std::chrono::steady_clock::time_point> deadline, Handler handler)
    {
        auto self = std::make_shared<Waiting>(std::move(handler));
        self->place_ = std::make_unique<FairLine::Place>(line, units, [self] { self->finish({}); });
        if (self->place_->take_or_wait()) {
            self->finish({});
            return;
        }
        const std::weak_ptr<Waiting> weak = self;
        auto slot = asio::get_associated_cancellation_slot(self->handler_);
        if (slot.is_connected()) {
            slot.assign([weak](asio::cancellation_type) {
                if (const auto waiting = weak.lock()) {
                    waiting->leave(asio::error::operation_aborted);
                }
            });
        }
        if (deadline) {
            self->timer_.emplace(self->work_, *deadline);
            self->timer_->async_wait([weak](const error_code& error) {
                if (const auto waiting = weak.lock(); waiting && !error) {
                    waiting->leave(asio::error::timed_out);
                }
            });
        }
    }

private:
    // Cancelled or past its deadline: only a turn still waited for ends so; one granted meanwhile
    // completes as granted.
    void leave(error_code why)
    {
        if (place_->withdraw()) {
            finish(why);
        }
    }

    // Runs once, on any thread; the handler completes on its own executor, never inside the thread
    // that gave the units back.
    void finish(error_code outcome)
    {
        asio::any_io_executor work = work_;
        asio::post(work, [self = this->shared_from_this(), outcome]() mutable { self->complete(outcome); });
    }

    void complete(error_code outcome)
    {
        asio::get_associated_cancellation_slot(handler_).clear();
        if (timer_) {
            timer_->cancel();
        }
        if (!outcome) {
            place_->hand_over();
        }
        place_.reset();  // lets go of the wake-up that owns this
        Handler handler = std::move(handler_);
        work_ = {};
        std::move(handler)(outcome);
    }

    asio::any_io_executor work_;
    Handler handler_;
    std::unique_ptr<FairLine::Place> place_;
    std::optional<asio::steady_timer> timer_;
};

}  // namespace

// Not a coroutine: GCC 12 destroys a coroutine's locals twice after an early co_return.
asio::awaitable<void> wait_for_units(const FairLine& line, std::size_t units,
                                     std::optional<std::chrono::steady_clock::time_point> deadline)
{
    return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        [&line, units, deadline](auto handler) {
            Waiting<decltype(handler)>::start(line, units, deadline, std::move(handler));
        },
        asio::use_awaitable);
}

}  // namespace quillmarsh::util
