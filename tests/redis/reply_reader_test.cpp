// The RESP reader on byte fixtures, without a server: what a peer's bytes can make it build and hold.

#include "quillmarsh/redis/store_error.hpp"
#include "redis/reply_reader.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <string_view>

namespace quillmarsh::redis {
namespace {

long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(ReplyReader, BuildsNestedArraysFedOneByteAtATime)
{
    const std::string_view bytes = "*3\r\n*2\r\n$1\r\na\r\n:7\r\n*0\r\n$-1\r\n+OK\r\n";
    ReplyReader reader;
    for (const char byte : bytes.substr(0, bytes.size() - 5)) {
        reader.feed(&byte, 1);
    }
    const auto reply = reader.next();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->kind, Reply::Kind::Array);
    ASSERT_EQ(reply->elements.size(), 3u);
    ASSERT_EQ(reply->elements[0].elements.size(), 2u);
    EXPECT_EQ(reply->elements[0].elements[0].text, "a");
    EXPECT_EQ(reply->elements[0].elements[1].integer, 7);
    EXPECT_TRUE(reply->elements[1].elements.empty());
    EXPECT_EQ(reply->elements[2].kind, Reply::Kind::Nil);
    EXPECT_FALSE(reader.next());
    reader.feed("+OK\r\n", 5);
    EXPECT_EQ(reader.next()->text, "OK");
}

// A 15-byte header declaring 2^31 - 1 elements used to be allocated whole (about 170 GB) before
// any element arrived. Memory now follows the elements actually received.
TEST(ReplyReader, DeclaredArrayLengthReservesNothingUpFront)
{
    const long before = peak_rss_kib();
    ReplyReader reader;
    const std::string header = "*2147483647\r\n*2147483647\r\n:1\r\n";
    reader.feed(header.data(), header.size());
    EXPECT_FALSE(reader.next());
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB of peak memory for a header";
}

TEST(ReplyReader, RefusesMalformedBytes)
{
    ReplyReader reader;
    reader.feed("?\r\n", 3);
    EXPECT_THROW(reader.next(), StoreError);
}

}  // namespace
}  // namespace quillmarsh::redis
