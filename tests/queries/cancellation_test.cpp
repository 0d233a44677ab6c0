// A call cancelled while it waits on the store (deadline, client reset) lets its connections go at
// once, and a ranking's temporary union does not outlive the call.

#include "query_store.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace {

using namespace qm_test;
using namespace quillmarsh::api;

class CancellationTest : public StoreTest {
protected:
    // Starts `call`, lets it reach the store, cancels it as the front does and runs it to its end.
    template <typename T>
    void cancel_while_waiting(boost::asio::awaitable<T> call)
    {
        boost::asio::io_context io;
        boost::asio::cancellation_signal cancel;
        std::future<T> result = boost::asio::co_spawn(
            io, std::move(call), boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
        io.run_for(std::chrono::milliseconds(300));
        ASSERT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the call did not wait";
        cancel.emit(boost::asio::cancellation_type::terminal);
        io.run_for(std::chrono::seconds(20));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_THROW(result.get(), boost::system::system_error);
    }

    // The store's clients other than the fixture's own connection and its monitor.
    std::vector<std::string> other_clients()
    {
        const std::string list = redis().command({"CLIENT", "LIST"}).text;
        const auto& own = redis().own_client_addresses();
        std::vector<std::string> others;
        std::size_t start = 0;
        while (start < list.size()) {
            std::size_t end = list.find('\n', start);
            end = end == std::string::npos ? list.size() : end;
            const std::string line = list.substr(start, end - start);
            const bool is_own = std::any_of(own.begin(), own.end(), [&line](const std::string& address) {
                return line.find("addr=" + address + " ") != std::string::npos;
            });
            if (!line.empty() && !is_own && line.find("cmd=monitor") == std::string::npos) {
                others.push_back(line);
            }
            start = end + 1;
        }
        return others;
    }
};

TEST_F(CancellationTest, ACancelledReportClosesItsConnection)
{
    auto stats = stats_at(nine_oh_seven);
    // Held commands keep the report waiting on its first reply.
    ASSERT_FALSE(redis().command({"CLIENT", "PAUSE", "1500", "ALL"}).is_error());
    cancel_while_waiting(stats.get(wire::ClientRequest{"203.0.113.7"}, {}));
    // Answered once the pause is over: the report's connection is gone by then.
    EXPECT_THAT(other_clients(), ::testing::IsEmpty());
}

TEST_F(CancellationTest, ACancelledBlockListingClosesItsConnection)
{
    auto stats = stats_at(nine_oh_seven);
    ASSERT_FALSE(redis().command({"CLIENT", "PAUSE", "1500", "ALL"}).is_error());
    cancel_while_waiting(stats.blocks(wire::BlockRequest{{}, 24}, {}));
    EXPECT_THAT(other_clients(), ::testing::IsEmpty());
}

TEST_F(CancellationTest, ARankingCancelledDuringItsUnionLeavesNoKeyBehind)
{
    zadd("0906_hits", "150", "192.0.2.1");
    auto stats = stats_at(nine_oh_seven);
    Monitor monitor(redis());
    // Writes are held: the union waits, reads (CLIENT LIST, KEYS) go on.
    ASSERT_FALSE(redis().command({"CLIENT", "PAUSE", "1500", "WRITE"}).is_error());
    cancel_while_waiting(stats.top(wire::TopRequest{10}, {}));

    // The call ended at once; the delete it left behind ran once the store took writes again.
    const Commands sent = sent_commands(monitor);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().at(0), "DEL");
    EXPECT_THAT(sent.back().at(1), ::testing::StartsWith("temp_"));
    EXPECT_TRUE(redis().command({"KEYS", "temp_*"}).elements.empty());
    EXPECT_THAT(other_clients(), ::testing::IsEmpty());
}

}  // namespace
