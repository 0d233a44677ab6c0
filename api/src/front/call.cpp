#include "front/call.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace quillmarsh::api::front {

namespace {

// The task keeps the handler alive for as long as its operation runs.
boost::asio::awaitable<UnaryOutcome> run_operation(std::shared_ptr<UnaryCall> handler, Metadata metadata) {
    co_return co_await handler->invoke(std::move(metadata));
}

}  // namespace

Call::Call(std::int32_t stream_id, const boost::asio::any_io_executor& connection_strand)
    : stream_id_(stream_id), deadline_(connection_strand) {}

void Call::start(const boost::asio::io_context::executor_type& pool, TaskDone done) {
    phase_ = Phase::Running;
    task_running_ = true;
    task_strand_.emplace(boost::asio::make_strand(pool));
    std::shared_ptr<UnaryCall> handler = request_.take_handler();
    boost::asio::co_spawn(*task_strand_, run_operation(std::move(handler), request_.take_metadata()),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), std::move(done)));
}

void Call::finish() {
    phase_ = Phase::Answered;
    deadline_.cancel();
    if (task_running_) {
        task_running_ = false;
        // The signal belongs to the task's strand; the posted handler keeps this call alive.
        boost::asio::post(*task_strand_, [self = shared_from_this()] {
            self->cancel_.emit(boost::asio::cancellation_type::terminal);
        });
    }
}

}  // namespace quillmarsh::api::front
