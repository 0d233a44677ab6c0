#pragma once
// Where a call hands its answer: the connection that carries its stream. A call knows no more of
// the connection than this.

#include "rpc/answer.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>

namespace quillmarsh::api::rpc {

class AnswerSink {
public:
    // The connection's executor: deliver() runs there only.
    virtual const boost::asio::any_io_executor& executor() const = 0;

    // A call's answer; dropped when its stream is already answered or gone.
    virtual void deliver(std::int32_t stream_id, Answer answer) = 0;

protected:
    ~AnswerSink() = default;
};

}  // namespace quillmarsh::api::rpc
