/*
 * Serves metrics and health answers over HTTP with one accept coroutine and one coroutine per
 * connection, all on the context given to the constructor. They share a State through shared_ptr,
 * so it outlives the listener object while a coroutine still uses it. The accept loop counts a
 * connection before starting it, and the connection's coroutine uncounts itself and wakes the loop
 * through a timer. The count has no lock, so the context must run its handlers one at a time.
 */
#include "server/metrics_listener.hpp"

#include "server/accept_failure.hpp"
#include "server/listen_address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <exception>
#include <system_error>

namespace quillmarsh::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scraper, a prober or two and an operator with curl: more at once wait in the backlog.
constexpr std::size_t max_connections = 4;
constexpr int listen_backlog = 16;
// A request is a line and a few headers; no body is taken.
constexpr std::uint32_t max_request_head_bytes = 8 * 1024;
// Each request must arrive, and each answer be taken, within this; an idle kept-alive connection
// ends after it too (Prometheus reconnects at its next scrape).
constexpr std::chrono::seconds io_deadline{10};
// After an accept failed for want of descriptors or memory.
constexpr std::chrono::milliseconds accept_pause{100};

// Errors come back as the first element of a tuple instead of being thrown, so the loops below can
// tell a closed listener or a passed deadline from a failure.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// Takes over the request's HTTP version. Keep-alive and the content length are left to
// serve_connection(), which sets them for every answer alike.
Response plain(const Request& request, http::status status, std::string body)
{
    Response response(status, request.version());
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    return response;
}

// "/metrics?x=1" gives "/metrics"; without a '?' find() returns npos and the whole target is kept.
// The result is a view into the caller's string.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

struct MetricsListener::State {
    State(asio::io_context& context, MetricsSources s)
        : acceptor(context), connection_ended(context, asio::steady_timer::time_point::max()), sources(std::move(s))
    {}

    tcp::acceptor acceptor;
    // Serves as a wake-up signal for the accept loop, its only waiter. Cancelling it while nobody
    // waits does nothing, which loses no wake-up because the loop checks the count before it
    // waits.
    asio::steady_timer connection_ended;  // never expires: cancelled when a connection ends
    std::size_t open_connections = 0;
    MetricsSources sources;
};

namespace {

using State = MetricsListener::State;

// Collectors write into one exposition in the order of the vector, anew for each scrape; nothing
// is cached between requests.
std::string exposition(const State& state)
{
    metrics::Exposition out;
    for (const auto& collector : state.sources.collectors) {
        collector->collect(out);
    }
    return out.text();
}

asio::awaitable<Response> readiness_answer(std::shared_ptr<State> state, Request request)
{
    std::optional<std::string> problem;
    // An empty function means no check was configured, and calling it would throw
    // std::bad_function_call.
    if (state->sources.readiness) {
        try {
            problem = co_await state->sources.readiness();
        } catch (const std::exception& error) {
            // A check that throws counts as not ready, with the exception's text as the reason, so
            // the prober gets a 503 rather than a dropped connection.
            problem = error.what();
        }
    }
    if (problem) {
        co_return plain(request, http::status::service_unavailable, "not ready: " + *problem + "\n");
    }
    co_return plain(request, http::status::ok, "ready\n");
}

asio::awaitable<Response> answer(std::shared_ptr<State> state, Request request)
{
    if (request.method() != http::verb::get) {
        Response refused = plain(request, http::status::method_not_allowed, "only GET is served\n");
        refused.set(http::field::allow, "GET");
        co_return refused;
    }
    // Views the request's own target, so it must not be read after the request is moved into
    // readiness_answer().
    const std::string_view path = path_of(request.target());
    if (path == "/metrics") {
        Response response = plain(request, http::status::ok, exposition(*state));
        // Replaces the text/plain type that plain() has set.
        response.set(http::field::content_type, metrics::content_type);
        co_return response;
    }
    if (path == "/healthz") {
        co_return plain(request, http::status::ok, "ok\n");
    }
    if (path == "/readyz") {
        co_return co_await readiness_answer(state, std::move(request));
    }
    co_return plain(request, http::status::not_found, "not found: /metrics, /healthz and /readyz are served\n");
}

// Requests one after another on one connection, as long as the client keeps it alive and keeps to
// the deadlines. A request that breaks the limits ends the connection without an answer.
asio::awaitable<void> serve_connection(std::shared_ptr<State> state, tcp::socket socket)
{
    beast::tcp_stream stream(std::move(socket));
    // Lives across requests because a read may take in the start of the next one; those bytes are
    // kept for the next round. Its size is capped, so a client cannot make it grow past the head
    // limit.
    beast::flat_buffer buffer(max_request_head_bytes);
    for (;;) {
        // A parser handles a single message, so each request gets a new one.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(max_request_head_bytes);
        // The deadline covers the whole read, not each piece of it, so a client sending a byte at
        // a time is cut off as well. It is set again before the write, or the answer would only
        // have what is left of the read's time.
        stream.expires_after(io_deadline);
        const auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (read_error) {
            break;
        }
        Request request = parser.release();
        // Read before the request is moved into answer().
        const bool keep_alive = request.keep_alive();
        Response response = co_await answer(state, std::move(request));
        response.keep_alive(keep_alive);
        // Sets Content-Length from the finished body, so it must follow the last change to it; a
        // client that keeps the connection open needs it to find the answer's end.
        response.prepare_payload();
        stream.expires_after(io_deadline);
        const auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        if (write_error || !keep_alive) {
            break;
        }
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

// Catches what serve_connection() throws so that the count is lowered on that path too; otherwise
// each such connection would take one of the four places for good.
asio::awaitable<void> connection_then_free(std::shared_ptr<State> state, tcp::socket socket)
{
    try {
        co_await serve_connection(state, std::move(socket));
    } catch (const std::exception&) {
        // Out of memory for this request: the connection ends, the listener goes on.
    }
    --state->open_connections;
    state->connection_ended.cancel();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state)
{
    asio::steady_timer pause(state->acceptor.get_executor());
    for (;;) {
        if (state->open_connections >= max_connections) {
            // With the expiry at the far end of time only a cancel completes the wait. The count
            // is then checked again before accepting.
            state->connection_ended.expires_at(asio::steady_timer::time_point::max());
            co_await state->connection_ended.async_wait(use_tuple);
            continue;
        }
        auto [error, socket] = co_await state->acceptor.async_accept(use_tuple);
        // Checked before the error is classified, because closing the listener also completes a
        // pending accept with an error. A socket accepted just as the listener closed is dropped
        // here.
        if (!state->acceptor.is_open() || error == asio::error::operation_aborted) {
            co_return;
        }
        if (error) {
            if (classify_accept_failure(error) == AcceptFailure::Fatal) {
                co_return;  // the metrics stop; the calls go on
            }
            // Without the pause a lasting shortage would make the accept fail again at once and
            // spin the context.
            pause.expires_after(accept_pause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Counted here rather than in the new coroutine, so the limit check at the top of the loop
        // already sees this connection.
        ++state->open_connections;
        asio::co_spawn(state->acceptor.get_executor(), connection_then_free(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

MetricsListener::MetricsListener(asio::io_context& context, std::string_view address, MetricsSources sources)
    : state_(std::make_shared<State>(context, std::move(sources)))
{
    // Comes before the loop is started: if listening throws, no coroutine is left behind on the
    // context.
    listen_at(state_->acceptor, address, listen_backlog);
    asio::co_spawn(context, accept_loop(state_), asio::detached);
}

MetricsListener::~MetricsListener()
{
    // Only the listening ends here; the coroutines hold their own reference to the state, so it is
    // not freed under them.
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    state_->connection_ended.cancel();
}

// The port actually bound, which matters when the address asked for port 0; 0 when the listener is
// closed.
std::uint16_t MetricsListener::port() const
{
    boost::system::error_code error;
    const auto endpoint = state_->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

}  // namespace quillmarsh::api::server
