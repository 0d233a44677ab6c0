#include "server/server.hpp"

#include "server/accept_failure.hpp"
#include "server/connection.hpp"
#include "server/connection_events.hpp"
#include "server/connection_holdings.hpp"
#include "server/connection_tickets.hpp"
#include "server/idle_memory.hpp"
#include "server/listen_address.hpp"
#include "server/open_connections.hpp"
#include "server/run_slots.hpp"
#include "server/server_metrics.hpp"
#include "server/workers.hpp"

#include "rpc/message_limits.hpp"

#include "metrics/process_metrics.hpp"
#include "rpc/call_metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillmarsh::api::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int listen_backlog = 128;
constexpr std::chrono::milliseconds first_accept_pause{10};
constexpr std::chrono::milliseconds longest_accept_pause{1000};
// While draining, how often the server looks whether its last connection has closed.
constexpr std::chrono::milliseconds drain_look_interval{10};

struct DrainPlan {
    std::chrono::seconds limit{0};
    std::function<void()> on_drain;
};

// Wakes the accept loop, waiting in the tickets' line while every ticket is taken, when one is
// granted to it: the connection that gave it back closes on a worker, the loop waits on the accept
// context.
struct TicketReturn {
    std::mutex mutex;
    asio::steady_timer* waiting = nullptr;  // the accept loop's, while it runs

    void wake(const std::shared_ptr<TicketReturn>& self)
    {
        std::lock_guard lock(mutex);
        if (waiting != nullptr) {
            asio::post(waiting->get_executor(), [self] {
                std::lock_guard lock(self->mutex);
                if (self->waiting != nullptr) {
                    self->waiting->cancel();
                }
            });
        }
    }

    void set(asio::steady_timer* timer)
    {
        std::lock_guard lock(mutex);
        waiting = timer;
    }
};

// Wakes the reclaim on the accept context at the moment a look is due: it sleeps until then, and
// while the account has room nothing is due at all.
struct ReclaimAlarm {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    asio::steady_timer* timer = nullptr;               // the reclaim's, while it runs
    Clock::time_point due = Clock::time_point::max();  // on the accept context

    void arm(const std::shared_ptr<ReclaimAlarm>& self, Clock::time_point at)
    {
        std::lock_guard lock(mutex);
        if (timer != nullptr) {
            asio::post(timer->get_executor(), [self, at] {
                std::lock_guard lock(self->mutex);
                if (self->timer != nullptr && at < self->due) {
                    self->due = at;
                    self->timer->cancel();
                }
            });
        }
    }

    void set(asio::steady_timer* waiting)
    {
        std::lock_guard lock(mutex);
        timer = waiting;
    }
};

unsigned worker_count(unsigned requested)
{
    return requested != 0 ? requested : default_worker_count(available_processors());
}

}  // namespace

struct Server::Impl {
    Impl(std::shared_ptr<const rpc::Router> router, ServerBudgets budgets, unsigned threads)
        : router(std::move(router)), tickets(budgets.client_connections),
          memory(std::make_shared<util::MemoryAccount>(budgets.memory_budget, rpc::max_call_working_bytes)),
          holdings(std::make_shared<ConnectionHoldings>(memory, limits::calls_started_while_spent)),
          run_slots(std::make_shared<RunSlots>(std::max<std::size_t>(budgets.operations, 1),
                                               budgets.operations_for_idle_connections)),
          timeouts(budgets.timeouts), tallies{.calls = std::make_shared<rpc::CallMetrics>(*this->router),
                                              .protocol = std::make_shared<h2::ProtocolTally>()},
          events(std::make_shared<ConnectionEvents>()), workers(threads), connection_limits(budgets.connection_limits)
    {
        // The connections held back are woken when the account has room again; the reclaim looks
        // when it becomes spent, and then when a holding's stall reaches its mark.
        memory->on_room(holdings->admission_mark(), [weak = std::weak_ptr<ConnectionHoldings>(holdings)] {
            if (const auto holdings = weak.lock()) {
                holdings->resume_waiting();
            }
        });
        memory->on_spent([weak = std::weak_ptr<ConnectionHoldings>(holdings)] {
            if (const auto holdings = weak.lock()) {
                holdings->ask_look(std::chrono::steady_clock::now());
            }
        });
        holdings->on_look_due(
            [alarm = reclaim_alarm](std::chrono::steady_clock::time_point at) { alarm->arm(alarm, at); });
    }

    std::shared_ptr<const rpc::Router> router;
    ConnectionTickets tickets;
    std::shared_ptr<TicketReturn> ticket_return = std::make_shared<TicketReturn>();
    std::shared_ptr<ReclaimAlarm> reclaim_alarm = std::make_shared<ReclaimAlarm>();
    std::shared_ptr<util::MemoryAccount> memory;
    std::shared_ptr<ConnectionHoldings> holdings;
    std::shared_ptr<RunSlots> run_slots;
    ConnectionTimeouts timeouts;
    // The connections count into them always; serve_metrics() shows them.
    rpc::ConnectionTallies tallies;
    std::shared_ptr<ConnectionEvents> events;
    Workers workers;  // connections and calls
    rpc::DispatcherLimits connection_limits;
    // Driven by the thread that calls run(). The listener is destroyed before its context.
    std::unique_ptr<asio::io_context> accept_context = std::make_unique<asio::io_context>(1);
    std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*accept_context);
    std::unique_ptr<MetricsListener> metrics_listener;  // on the accept context too
    // Set by drain_on_signals() only.
    std::optional<DrainPlan> drain_plan;
    std::shared_ptr<OpenConnections> open_connections;
    std::unique_ptr<asio::signal_set> drain_signals;  // on the accept context
    bool draining = false;                            // on the accept context

    // Lets stop() wait until run() has left the accept context before tearing it down.
    std::mutex mutex;
    std::condition_variable run_ended;
    bool running = false;
    bool stopped = false;
};

namespace {

// Accepts until the listener is closed. Out of descriptors or memory, it pauses (10 ms, doubling up
// to 1 s) instead of giving up, so the open connections keep being served and accepting resumes
// once resources free up. While the client connections fill their share of the descriptors it
// accepts nothing, so the calls already accepted always find a descriptor to reach Redis; waiting
// connections stay in the listen backlog. Any other failure closes the listener and ends the loop.
asio::awaitable<void> accept_loop(tcp::acceptor* acceptor, Workers* workers, std::shared_ptr<const rpc::Router> router,
                                  ConnectionTickets* tickets, std::shared_ptr<TicketReturn> ticket_return,
                                  ConnectionShares shares)
{
    asio::steady_timer pause_timer(co_await asio::this_coro::executor);
    // Never expires: cancelled when a ticket is granted to the listener.
    asio::steady_timer ticket_back(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    ticket_return->set(&ticket_back);
    struct Unset {
        TicketReturn& ticket_return;
        ~Unset() { ticket_return.set(nullptr); }
    } unset{*ticket_return};
    ConnectionTickets::Listener listener(*tickets, [wake = ticket_return] { wake->wake(wake); });
    auto pause = first_accept_pause;
    bool holding_ticket = false;  // taken for the next connection accepted
    for (;;) {
        if (!holding_ticket && !listener.take_or_wait()) {
            count(*shares.events, &ConnectionEvents::paused_at_connection_limit);
            // The grant is posted to this context, behind this wait.
            const auto [error] = co_await ticket_back.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error != asio::error::operation_aborted || !acceptor->is_open()) {
                co_return;  // stopped
            }
        }
        holding_ticket = true;
        const std::size_t home = workers->next_home();
        auto [error, socket] =
            co_await acceptor->async_accept(workers->executor(home), asio::as_tuple(asio::use_awaitable));
        if (!error) {
            count(*shares.events, &ConnectionEvents::accepted);
            pause = first_accept_pause;
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            socket.set_option(asio::socket_base::keep_alive(false), ignored);
            try {
                holding_ticket = false;
                Connection::serve(
                    std::move(socket), listener.ticket(), [workers, home] { return workers->place_call(home); }, router,
                    shares);
            } catch (const std::exception&) {
                // No memory for this connection's session: drop it, keep the listener.
            }
            continue;
        }
        if (error == asio::error::operation_aborted || !acceptor->is_open()) {
            co_return;  // stopped
        }
        switch (classify_accept_failure(error)) {
            case AcceptFailure::Transient: break;
            case AcceptFailure::ResourceExhausted:
                count(*shares.events, &ConnectionEvents::paused_out_of_resources);
                pause_timer.expires_after(pause);
                co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
                pause = std::min(pause * 2, longest_accept_pause);
                break;
            case AcceptFailure::Fatal: {
                // The listener itself is broken: close it and end serving, quietly.
                boost::system::error_code ignored;
                acceptor->close(ignored);
                co_return;
            }
        }
    }
}

// The first signal drains; the loop then waits for the connections to close, within the plan's
// limit, and ends serving. A second signal takes the default action at once.
asio::awaitable<void> drain_on_signal(asio::signal_set* signals, tcp::acceptor* acceptor, ConnectionTickets* tickets,
                                      OpenConnections* open, DrainPlan plan, bool* draining)
{
    const auto [error, signal_number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) {
        co_return;
    }
    *draining = true;
    if (plan.on_drain) {
        plan.on_drain();
    }
    boost::system::error_code ignored;
    acceptor->close(ignored);
    open->drain_all();
    signals->async_wait([](const boost::system::error_code& second_error, int second_signal) {
        if (!second_error) {
            std::signal(second_signal, SIG_DFL);
            std::raise(second_signal);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + plan.limit;
    asio::steady_timer look(co_await asio::this_coro::executor);
    while (tickets->taken() > 0 && std::chrono::steady_clock::now() < deadline) {
        look.expires_after(drain_look_interval);
        co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Looks at the connections' holdings when a look is due (the holdings ask for it: the account
// became spent, a holding's stall reaches its mark), and sleeps otherwise.
asio::awaitable<void> reclaim_when_due(std::shared_ptr<ConnectionHoldings> holdings,
                                       std::shared_ptr<ReclaimAlarm> alarm)
{
    // Never expires until armed: cancelled when a look is asked for sooner.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    alarm->set(&timer);
    struct Unset {
        ReclaimAlarm& alarm;
        ~Unset() { alarm.set(nullptr); }
    } unset{*alarm};
    for (;;) {
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto now = std::chrono::steady_clock::now();
        if (now >= alarm->due) {
            alarm->due = std::chrono::steady_clock::time_point::max();
            holdings->look(now);  // may ask for the next look, posted behind this
        }
        timer.expires_at(alarm->due);
    }
}

}  // namespace

Server::Server(std::shared_ptr<const rpc::Router> router, ServerBudgets budgets, unsigned threads)
    : impl_(std::make_unique<Impl>(std::move(router), budgets, worker_count(threads)))
{}

Server::~Server() { stop(); }

void Server::listen(std::string_view address)
{
    if (!impl_->acceptor) {
        parse_listen_address(address);  // a bad address is reported before a stopped server
        throw std::system_error(std::make_error_code(std::errc::operation_canceled), "server stopped");
    }
    listen_at(*impl_->acceptor, address, listen_backlog);
}

std::uint16_t Server::port() const
{
    return impl_->acceptor && impl_->acceptor->is_open() ? impl_->acceptor->local_endpoint().port() : 0;
}

void Server::serve_metrics(std::string_view address, MetricsSources sources)
{
    if (impl_->metrics_listener || !impl_->accept_context) {
        throw std::logic_error("metrics are served once, before the server runs");
    }
    std::vector<std::shared_ptr<const metrics::Collector>> collectors = {
        impl_->tallies.calls, std::make_shared<ServerMetrics>(impl_->tickets, impl_->holdings, impl_->run_slots,
                                                              impl_->events, impl_->tallies.protocol)};
    collectors.insert(collectors.end(), sources.collectors.begin(), sources.collectors.end());
    collectors.push_back(std::make_shared<metrics::ProcessCollector>());
    sources.collectors = std::move(collectors);
    impl_->metrics_listener = std::make_unique<MetricsListener>(*impl_->accept_context, address, std::move(sources));
}

void Server::drain_on_signals(std::chrono::seconds limit, std::function<void()> on_drain)
{
    if (impl_->drain_plan || !impl_->accept_context) {
        throw std::logic_error("the drain is set once, before the server runs");
    }
    impl_->drain_plan = DrainPlan{limit, std::move(on_drain)};
    impl_->open_connections = std::make_shared<OpenConnections>();
    impl_->drain_signals = std::make_unique<asio::signal_set>(*impl_->accept_context, SIGTERM, SIGINT);
}

std::uint16_t Server::metrics_port() const { return impl_->metrics_listener ? impl_->metrics_listener->port() : 0; }

void Server::run()
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) {
            return;
        }
        impl_->running = true;
    }
    std::exception_ptr failure;
    asio::io_context* accept_context = impl_->accept_context.get();
    asio::co_spawn(
        *accept_context,
        accept_loop(impl_->acceptor.get(), &impl_->workers, impl_->router, &impl_->tickets, impl_->ticket_return,
                    ConnectionShares{impl_->holdings, impl_->run_slots, impl_->memory, impl_->tallies, impl_->events,
                                     impl_->open_connections, impl_->timeouts, impl_->connection_limits}),
        [&failure, accept_context, impl = impl_.get()](std::exception_ptr error) {
            failure = error;
            if (!impl->draining) {
                accept_context->stop();  // the memory trimmer would keep run() going
            }
        });
    if (impl_->drain_signals) {
        asio::co_spawn(*accept_context,
                       drain_on_signal(impl_->drain_signals.get(), impl_->acceptor.get(), &impl_->tickets,
                                       impl_->open_connections.get(), *impl_->drain_plan, &impl_->draining),
                       [accept_context](std::exception_ptr) { accept_context->stop(); });
    }
    asio::co_spawn(*accept_context, trim_memory_when_idle(impl_->workers), asio::detached);
    asio::co_spawn(*accept_context, reclaim_when_due(impl_->holdings, impl_->reclaim_alarm), asio::detached);
    impl_->accept_context->run();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->running = false;
    }
    impl_->run_ended.notify_all();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void Server::stop()
{
    {
        std::unique_lock lock(impl_->mutex);
        if (impl_->stopped) {
            return;
        }
        impl_->stopped = true;
        impl_->accept_context->stop();
        impl_->run_ended.wait(lock, [this] { return !impl_->running; });
    }
    // The accept side goes first: its pending accept holds a worker's executor. Connections that
    // close from now on wake no accept loop.
    impl_->ticket_return->set(nullptr);
    impl_->reclaim_alarm->set(nullptr);
    impl_->drain_signals.reset();
    impl_->acceptor.reset();
    impl_->metrics_listener.reset();
    impl_->accept_context.reset();
    impl_->workers.stop();
}

}  // namespace quillmarsh::api::server
