#pragma once
// One accepted TCP connection served as HTTP/2: a reader and a writer task on the connection's
// strand around an Http2Session, and the calls of its streams.

#include "front/call.hpp"
#include "front/http2_session.hpp"
#include "front/unary_call.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quillmarsh::api::front {

class Connection : public std::enable_shared_from_this<Connection>, private StreamEvents {
public:
    // `socket` must have been opened on a strand of `pool`.
    Connection(boost::asio::ip::tcp::socket socket, boost::asio::io_context::executor_type pool,
               std::shared_ptr<const Router> router);

    // Starts serving; the connection keeps itself alive until it closes.
    static void serve(boost::asio::ip::tcp::socket socket, boost::asio::io_context::executor_type pool,
                      std::shared_ptr<const Router> router);

    // The loops, as named coroutines (see the note on lambdas in the developer guide).
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);

private:
    void on_request_begin(std::int32_t stream_id) override;
    void on_request_header(std::int32_t stream_id, std::string_view name, std::string_view value) override;
    void on_request_headers_end(std::int32_t stream_id) override;
    void on_request_data(std::int32_t stream_id, std::span<const std::uint8_t> bytes) override;
    void on_request_end(std::int32_t stream_id) override;
    void on_stream_closed(std::int32_t stream_id) override;

    Call* receiving_call(std::int32_t stream_id);
    void refuse(Call& call, const Refusal& refusal);
    void start_deadline(const std::shared_ptr<Call>& call);
    void deadline_passed(const std::shared_ptr<Call>& call);
    void start_operation(const std::shared_ptr<Call>& call);
    void operation_done(const std::shared_ptr<Call>& call, std::exception_ptr error, UnaryOutcome outcome);

    void wake_writer();
    void close();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::io_context::executor_type pool_;
    std::shared_ptr<const Router> router_;
    Http2Session session_;
    std::unordered_map<std::int32_t, std::shared_ptr<Call>> calls_;

    std::vector<std::uint8_t> read_buffer_;
    std::vector<std::uint8_t> write_buffer_;
    boost::asio::steady_timer writer_wakeup_;  // never expires: cancelled to wake the writer
    boost::asio::steady_timer write_done_;     // never expires: cancelled when a write completes
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace quillmarsh::api::front
