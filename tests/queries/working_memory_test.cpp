// What a query makes the process hold is charged to its call's working memory as it is read and
// built, and given back on every way out; a call that would pass its cap fails with status 8,
// while an answer just over the response limit still gets status 11 with its exact length.

#include "queries/single_client_report.hpp"
#include "query_store.hpp"
#include "rpc/message_limits.hpp"
#include "service/client_data_server.hpp"
#include "support/cancellation.hpp"
#include "support/run_awaitable.hpp"
#include "trafficstats.pb.h"
#include "wire/encode.hpp"

#include "quillmarsh/util/memory_account.hpp"
#include "quillmarsh/util/memory_charge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <variant>

namespace quillmarsh::api::queries {
namespace {

using namespace qm_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace asio = boost::asio;

// An account as the server makes one: the per-call cap of the front, no budget to speak of.
std::shared_ptr<util::MemoryAccount> server_like_account(std::size_t cap = rpc::max_call_working_bytes)
{
    return std::make_shared<util::MemoryAccount>(SIZE_MAX, cap);
}

std::string padded_url(std::size_t i, std::size_t length)
{
    std::string url = "/" + std::to_string(i);
    url.resize(length, 'p');
    return url;
}

// The call's connections are closed once Redis has seen them go, which may take a moment.
bool no_other_clients_soon(TestRedis& store)
{
    for (int tries = 0; tries < 400; ++tries) {
        if (store.other_clients().empty()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class WorkingMemoryTest : public StoreTest {
protected:
    const std::string client = "203.0.113.7";

    // `count` distinct URLs of `length` bytes in one minute of the client's.
    void seed_urls(std::size_t count, std::size_t length)
    {
        std::vector<std::string> zadd = {"ZADD", "0906_" + client + "_urls"};
        for (std::size_t i = 0; i < count; ++i) {
            zadd.push_back("1");
            zadd.push_back(padded_url(i, length));
            if (zadd.size() > 20000 || i + 1 == count) {
                ASSERT_FALSE(is_error(redis().command(zadd)));
                zadd.resize(2);
            }
        }
    }
};

// ---- released on every way out -----------------------------------------------------------------

struct Way {
    std::string what;
    std::function<void(TestRedis&)> before;
    // Runs the call on `memory`; true when it answered.
    std::function<bool(const ClientStats&, std::shared_ptr<util::CallMemory>)> run;
};

// The request is built by the caller: GCC 12 miscompiles braced lists of string literals inside a
// coroutine body.
asio::awaitable<void> get_within(const ClientStats* stats, wire::ClientRequest request,
                                 std::shared_ptr<util::CallMemory> memory, std::chrono::milliseconds deadline)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // As the front races a call against its deadline: the loser is cancelled.
    const auto first =
        co_await (stats->get(std::move(request), {}, std::move(memory)) || timer.async_wait(asio::use_awaitable));
    static_cast<void>(first);
}

TEST_F(WorkingMemoryTest, EverythingAQueryChargedGoesBackOnEveryWayOut)
{
    seed_urls(2000, 40);
    zadd("0905_" + client + "_ua", "2", "curl/8.0");
    const auto answered = [](const ClientStats& stats, std::shared_ptr<util::CallMemory> memory) {
        run_awaitable(stats.get(wire::ClientRequest{"203.0.113.7"}, {}, std::move(memory)));
        return true;
    };
    const auto pause = [](TestRedis& store) {
        ASSERT_FALSE(is_error(store.command({"CLIENT", "PAUSE", "1000", "ALL"})));
    };
    const std::vector<Way> ways = {
        {"answered", {}, answered},
        {"a Redis failure", [this](TestRedis&) { zadd("0904_" + client + "_urls", "2.5", "/half"); },
         [&](const ClientStats& stats, std::shared_ptr<util::CallMemory> memory) {
             EXPECT_THROW(answered(stats, std::move(memory)), std::exception);
             return false;
         }},
        {"cancelled (a client reset)", pause,
         [](const ClientStats& stats, std::shared_ptr<util::CallMemory> memory) {
             EXPECT_EQ(cancel_when(stats.get(wire::ClientRequest{"203.0.113.7"}, {}, std::move(memory)), after(300ms)),
                       Ending::Aborted);
             return false;
         }},
        {"past its deadline", pause,
         [](const ClientStats& stats, std::shared_ptr<util::CallMemory> memory) {
             run_awaitable(get_within(&stats, wire::ClientRequest{"203.0.113.7"}, std::move(memory), 300ms));
             return false;
         }},
        {"past its cap",
         {},
         [](const ClientStats& stats, std::shared_ptr<util::CallMemory> memory) {
             EXPECT_THROW(run_awaitable(stats.get(wire::ClientRequest{"203.0.113.7"}, {}, std::move(memory))),
                          util::MemoryExhausted);
             return false;
         }},
    };
    const ClientStats stats = stats_at(nine_oh_seven);
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        if (way.before) {
            way.before(redis());
        }
        const auto account = server_like_account(way.what == "past its cap" ? 64 * 1024 : rpc::max_call_working_bytes);
        auto memory = account->open_call();
        const bool answer = way.run(stats, memory);
        if (answer) {
            // The answer stays charged until the call lets its memory go: it is encoded after.
            EXPECT_GE(memory->held(), 2000 * util::map_entry_bytes(padded_url(0, 40)));
            EXPECT_LT(memory->held(), 2 * 2000 * util::map_entry_bytes(padded_url(0, 40)));
        } else {
            EXPECT_EQ(memory->held(), 0u) << "bytes still charged once the call has ended";
        }
        memory.reset();
        EXPECT_EQ(account->charged(), 0u);
        ASSERT_TRUE(no_other_clients_soon(redis()));
    }
}

// A ranking's candidates, counts and reports are charged; all go back when it ends.
TEST_F(WorkingMemoryTest, ARankingChargesItsCandidatesAndReports)
{
    for (int i = 0; i < 20; ++i) {
        zadd("0906_hits", "150", "192.0.2." + std::to_string(i));
        zadd("0906_192.0.2." + std::to_string(i) + "_urls", "1", padded_url(static_cast<std::size_t>(i), 100));
    }
    const ClientStats stats = stats_at(nine_oh_seven);
    const auto account = server_like_account();
    auto memory = account->open_call();
    const auto answer = run_awaitable(stats.top(wire::TopRequest{-1}, {}, memory));
    ASSERT_EQ(answer.clients.size(), 20u);
    // Each report's URL entry at least, and the answer's twenty reports.
    EXPECT_GE(memory->held(), 20 * (util::map_entry_bytes(padded_url(0, 100)) + sizeof(wire::SingleClientResponse)));
    memory.reset();
    EXPECT_EQ(account->charged(), 0u);
}

// ---- the cap beside the response limit -------------------------------------------------------------

// A get as the front hands it to the service: the request decoded, the operation's outcome (or
// failure) turned into the answer.
asio::awaitable<rpc::Answer> get_through_the_service(std::shared_ptr<const service::ClientData> data,
                                                     std::string client, std::shared_ptr<util::CallMemory> memory)
{
    service::ClientDataServer server(std::move(data));
    auto unary = server.route("/trafficstats.ClientData/get").handler;
    trafficstats::ClientRequest request;
    request.set_client_ip(client);
    const std::string bytes = request.SerializeAsString();
    const std::vector<std::uint8_t> message(bytes.begin(), bytes.end());
    if (unary->decode(message)) {
        throw std::logic_error("the request did not decode");
    }
    co_return co_await unary->invoke({}, std::move(memory));
}

TEST_F(WorkingMemoryTest, AnAnswerJustOverTheResponseLimitStillGetsItsExactLength)
{
    // URLs of 1000 bytes: a report of 16 MiB holds about 17 MiB of them, well within the cap.
    const std::size_t length = 1000;
    const std::size_t count = rpc::max_response_message_bytes / (length + 8) + 1;
    seed_urls(count, length);
    wire::SingleClientResponse expected;
    expected.ip = client;
    expected.classes = {{"malicious", 0}, {"dynamic", 0}, {"spam", 0}, {"static", 0}, {"path", 0}};
    for (std::size_t i = 0; i < count; ++i) {
        expected.urls.emplace(padded_url(i, length), 1);
    }
    const std::size_t found = wire::encoded_size(expected);
    ASSERT_GT(found, rpc::max_response_message_bytes);
    ASSERT_LT(found, rpc::max_response_message_bytes + 4096) << "not just over the limit";

    const auto account = server_like_account();
    const rpc::Answer answer = run_awaitable(
        get_through_the_service(std::make_shared<ClientStats>(stats_at(nine_oh_seven)), client, account->open_call()));
    EXPECT_EQ(answer.status.code, rpc::StatusCode::OutOfRange) << answer.status.message;
    EXPECT_EQ(answer.status.message, "Error, encoded message length too large: found " + std::to_string(found)
                                         + " bytes, the limit is: 16777216 bytes");
    EXPECT_EQ(account->charged(), 0u);
}

// A stand-in for a broken or hostile Redis: every ZRANGE of virtual hosts is answered with an
// array of `elements` texts of `length` bytes, sent a chunk at a time with a pause between chunks; the
// other commands get empty answers. Counts what it sent and whether the reader went away first.
class FloodingStore {
public:
    FloodingStore(std::size_t elements, std::size_t length) : elements_(elements), length_(length) {}

    redis::StoreClient client() const
    {
        return redis::init_client("redis://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()));
    }

    template <typename T>
    std::variant<T, std::exception_ptr> serve_while(asio::awaitable<T> call)
    {
        using namespace asio::experimental::awaitable_operators;
        std::variant<T, std::exception_ptr> outcome = std::exception_ptr();
        auto done = asio::co_spawn(io_, settle(std::move(call), &outcome) || serve(), asio::use_future);
        io_.run_for(60s);  // a guard against a hang, not a speed check
        EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "the call did not end";
        // The flood goes on until its reader has gone: let it see that.
        io_.restart();
        io_.run_for(2s);
        return outcome;
    }

    std::size_t elements_sent() const { return sent_; }
    bool reader_went_away() const { return reader_gone_; }

private:
    template <typename T>
    static asio::awaitable<void> settle(asio::awaitable<T> call, std::variant<T, std::exception_ptr>* outcome)
    {
        try {
            *outcome = co_await std::move(call);
        } catch (...) {
            *outcome = std::current_exception();
        }
    }

    asio::awaitable<void> serve()
    {
        for (;;) {
            auto socket = std::make_shared<asio::ip::tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
            asio::co_spawn(io_, answer(socket), asio::detached);
        }
    }

    asio::awaitable<void> answer(std::shared_ptr<asio::ip::tcp::socket> socket)
    {
        std::array<char, 4096> buffer{};
        std::string pending;
        try {
            for (;;) {
                const std::size_t count = co_await socket->async_read_some(asio::buffer(buffer), asio::use_awaitable);
                pending.append(buffer.data(), count);
                // One command at a time: the report's virtual hosts are the one read with BYSCORE.
                if (complete(pending)) {
                    const bool vhosts = pending.find("BYSCORE") != std::string::npos;
                    pending.clear();
                    if (vhosts) {
                        co_await flood(*socket);
                        co_return;
                    }
                    co_await asio::async_write(*socket, asio::buffer(empty_array, 4), asio::use_awaitable);
                }
            }
        } catch (const boost::system::system_error&) {
            reader_gone_ = true;
        }
    }

    // Whether `pending` holds one whole command: as many bulk strings as its header says.
    static bool complete(const std::string& pending)
    {
        if (pending.empty() || pending[0] != '*') {
            return false;
        }
        const std::size_t args = std::stoul(pending.substr(1));
        std::size_t at = pending.find("\r\n") + 2;
        for (std::size_t i = 0; i < args; ++i) {
            const std::size_t line_end = pending.find("\r\n", at);
            if (line_end == std::string::npos) {
                return false;
            }
            const std::size_t length = std::stoul(pending.substr(at + 1, line_end - at - 1));
            at = line_end + 2 + length + 2;
            if (at > pending.size()) {
                return false;
            }
        }
        return true;
    }

    asio::awaitable<void> flood(asio::ip::tcp::socket& socket)
    {
        const std::string header = "*" + std::to_string(elements_) + "\r\n";
        co_await asio::async_write(socket, asio::buffer(header), asio::use_awaitable);
        constexpr std::size_t per_chunk = 10000;
        std::string chunk;
        for (std::size_t i = 0; i < per_chunk; ++i) {
            chunk += "$" + std::to_string(length_) + "\r\n" + std::string(length_, 'x') + "\r\n";
        }
        asio::steady_timer pause(socket.get_executor());
        while (sent_ < elements_) {
            co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
            sent_ += per_chunk;
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }

    static constexpr const char* empty_array = "*0\r\n";
    std::size_t elements_;
    std::size_t length_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::size_t sent_ = 0;
    bool reader_gone_ = false;
};

// The service's get over the stand-in store.
class FloodedClientData final : public service::ClientData {
public:
    explicit FloodedClientData(redis::StoreClient store) : store_(std::move(store)) {}

    asio::awaitable<wire::SingleClientResponse> get(wire::ClientRequest request, service::CallMetadata,
                                                    std::shared_ptr<util::CallMemory> memory) const override
    {
        redis::StoreClient store = store_;
        store.memory = memory;
        util::MemoryCharge held(std::move(memory));
        co_return co_await single_client_report(std::move(store), std::move(request.client_ip),
                                                redis::LocalMoment::at(nine_oh_seven), held);
    }
    asio::awaitable<wire::MultiClientResponse> top(wire::TopRequest, service::CallMetadata,
                                                   std::shared_ptr<util::CallMemory>) const override
    {
        throw std::logic_error("not asked");
    }
    asio::awaitable<wire::MultiClientResponse> over(wire::OverRequest, service::CallMetadata,
                                                    std::shared_ptr<util::CallMemory>) const override
    {
        throw std::logic_error("not asked");
    }
    asio::awaitable<wire::BlockQueryResult> blocks(wire::BlockRequest, service::CallMetadata,
                                                   std::shared_ptr<util::CallMemory>) const override
    {
        throw std::logic_error("not asked");
    }

private:
    redis::StoreClient store_;
};

// Ten million one-byte hosts would be 330 MB of texts, and their slots alone 320 MB: the call
// fails at the reply's header. Two million slots fit, and the call reads the hosts, 100 bytes
// each, until they pass its cap. Either way it closes its connection at once (never leaving the rest in
// Redis's output buffer by not reading it) and gives back all it held.
TEST(WorkingMemoryOnAFloodingStore, AReplyTooLargeForTheCapFailsTheCallAndClosesItsConnection)
{
    struct Case {
        std::string what;
        std::size_t elements;
        std::size_t length;
        std::size_t least_sent;  // hosts sent before the reader went away: at least, and below
        std::size_t below_sent;
    };
    const std::vector<Case> cases = {
        {"declared past the cap: failed at its header", 10'000'000, 1, 0, 100'000},
        // At 133 bytes a host (its slot and its text), the cap is passed after about 500,000.
        {"declared within the cap: failed at the host that passes it", 2'000'000, 100, 400'000, 1'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FloodingStore store(c.elements, c.length);
        const auto account = server_like_account();
        auto memory = account->open_call();
        const auto watched = memory;
        const auto outcome = store.serve_while(
            get_through_the_service(std::make_shared<FloodedClientData>(store.client()), "203.0.113.7", memory));
        memory.reset();
        ASSERT_EQ(outcome.index(), 0u) << "the service threw";
        const rpc::Answer& answer = std::get<0>(outcome);
        EXPECT_EQ(answer.status.code, rpc::StatusCode::ResourceExhausted);
        EXPECT_EQ(answer.status.message, util::MemoryAccount::cap_message(rpc::max_call_working_bytes));
        EXPECT_EQ(watched->held(), 0u);
        EXPECT_EQ(account->calls_failed_at_cap(), 1u);
        EXPECT_GE(store.elements_sent(), c.least_sent);
        EXPECT_LT(store.elements_sent(), c.below_sent) << "the flood was read past the cap";
        EXPECT_TRUE(store.reader_went_away()) << "the flood was read to its end";
    }
}

}  // namespace
}  // namespace quillmarsh::api::queries
