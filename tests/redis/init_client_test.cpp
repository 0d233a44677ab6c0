/*
 * Checks how init_client turns a store URL into a StoreClient: a TCP or Unix endpoint, a database
 * number and optional credentials. Most cases go through client_from, which parses the text first
 * and passes on the parsed URL; the last test uses the overload that takes the text itself.
 * Refused URLs must raise a StoreError that gives the reason but never shows the password.
 */
#include "quillmarsh/redis/store_client.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/util/whatwg_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmarsh::redis {
namespace {

// A text the parser rejects raises invalid_argument and not StoreError. The refusal test catches
// only StoreError, so a mistyped URL there fails the test and does not pass for a refusal by
// init_client.
StoreClient client_from(const std::string& text)
{
    const auto url = util::parse_url(text);
    if (!url) {
        throw std::invalid_argument("the test URL does not parse");
    }
    return init_client(*url);
}

// What one URL should give. An empty optional means the URL named no user or no password, which is
// not the same as an empty text.
struct AcceptedCase {
    std::string url;
    std::variant<TcpEndpoint, UnixEndpoint> endpoint;
    std::int64_t database;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

TEST(InitClient, AcceptsTheRedisUrlForms)
{
    using Tcp = TcpEndpoint;
    using Unix = UnixEndpoint;
    // A missing port becomes 6379 and a missing or bare "/" path database 0. Blanks around the URL
    // and tabs or newlines inside it are dropped, and the query has no effect. Percent codes are
    // decoded in credentials and socket paths, but a malformed one such as %zz stays as written.
    // The first colon ends the user name, so "us%3Aer:a:b%zz" is user "us:er" with password
    // "a:b%zz".
    const std::vector<AcceptedCase> cases = {
        {"redis://127.0.0.1", Tcp{"127.0.0.1", 6379}, 0, {}, {}},
        {"redis://cache.internal:6380", Tcp{"cache.internal", 6380}, 0, {}, {}},
        {"redis://127.0.0.1:6379/", Tcp{"127.0.0.1", 6379}, 0, {}, {}},
        {"redis://127.0.0.1/3", Tcp{"127.0.0.1", 6379}, 3, {}, {}},
        {"REDIS://Host:1/15", Tcp{"host", 1}, 15, {}, {}},
        {"redis://[::1]:7000/2", Tcp{"::1", 7000}, 2, {}, {}},
        {"redis://:s3cret@h", Tcp{"h", 6379}, 0, {}, std::string("s3cret")},
        {"redis://alice:p%40ss@h/1", Tcp{"h", 6379}, 1, std::string("alice"), std::string("p@ss")},
        {"redis://alice@h", Tcp{"h", 6379}, 0, std::string("alice"), {}},
        // The URL splits its user part at the last "@" and keeps it percent-encoded; AUTH gets it decoded.
        {"redis://:p@ss@127.0.0.1:6379/0", Tcp{"127.0.0.1", 6379}, 0, {}, std::string("p@ss")},
        {"redis://us%3Aer:a:b%zz@h", Tcp{"h", 6379}, 0, std::string("us:er"), std::string("a:b%zz")},
        {"redis://%C3%A9:%20@h", Tcp{"h", 6379}, 0, std::string("\xc3\xa9"), std::string(" ")},
        {" redis://h:6379/\t1\n", Tcp{"h", 6379}, 1, {}, {}},
        {"redis://h/4?protocol=resp2", Tcp{"h", 6379}, 4, {}, {}},
        {"redis+unix:///run/redis/redis.sock", Unix{"/run/redis/redis.sock"}, 0, {}, {}},
        {"unix:///tmp/r.sock", Unix{"/tmp/r.sock"}, 0, {}, {}},
        {"unix://localhost/tmp/r.sock", Unix{"/tmp/r.sock"}, 0, {}, {}},
        {"redis+unix://:pw@localhost/tmp/r.sock", Unix{"/tmp/r.sock"}, 0, {}, std::string("pw")},
        {"unix:///tmp/my%20redis.sock", Unix{"/tmp/my redis.sock"}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const StoreClient client = client_from(c.url);
        if (std::holds_alternative<TcpEndpoint>(c.endpoint)) {
            // Ends the test if the endpoint is of the other kind; the std::get below would
            // otherwise throw.
            ASSERT_TRUE(std::holds_alternative<TcpEndpoint>(client.endpoint));
            auto expected = std::get<TcpEndpoint>(c.endpoint);
            auto actual = std::get<TcpEndpoint>(client.endpoint);
            // Host names compare without regard to case, as the URL's host does.
            std::transform(actual.host.begin(), actual.host.end(), actual.host.begin(), ::tolower);
            EXPECT_EQ(actual, expected) << actual.host << ":" << actual.port;
        } else {
            ASSERT_TRUE(std::holds_alternative<UnixEndpoint>(client.endpoint));
            EXPECT_EQ(std::get<UnixEndpoint>(client.endpoint).path, std::get<UnixEndpoint>(c.endpoint).path);
        }
        EXPECT_EQ(client.database, c.database);
        EXPECT_EQ(client.username, c.username);
        EXPECT_EQ(client.password, c.password);
    }
}

TEST(InitClient, RefusesOtherFormsWithoutShowingThePassword)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rediss://:hunter2@127.0.0.1:6380", "TLS"},
        {"http://:hunter2@127.0.0.1/", "scheme \"http\""},
        {"tcp://127.0.0.1:6379", "scheme \"tcp\""},
        {"redis:///0", "no host"},
        {"redis://:hunter2@127.0.0.1/db1", "no database number"},
        {"redis://127.0.0.1/-1", "no database number"},
        {"redis://127.0.0.1/1/2", "no database number"},
        {"redis://127.0.0.1/99999999999999999999", "no database number"},
        {"redis://127.0.0.1:0", "no TCP port"},
        {"unix://var/run/redis.sock", "not a host"},
        {"redis+unix://:hunter2@localhost", "no socket path"},
        {"redis:0", "no host"},
    };
    for (const auto& [url, reason] : cases) {
        SCOPED_TRACE(url);
        try {
            client_from(url);
            // Reached only when nothing was thrown, since a refusal jumps to the handler.
            ADD_FAILURE() << "accepted";
        } catch (const StoreError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(reason));
            // Holds for each case, though only some of the URLs carry this password.
            EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("hunter2")));
        }
    }
}

TEST(InitClient, UrlTextIsReadByTheSameRules)
{
    // The same password once with its "@" encoded and once bare; both must give p@ss, because the
    // last "@" is the one that ends the credentials.
    for (const char* text : {"redis://u:p%40ss@[::1]:7000/2", "redis://u:p@ss@[::1]:7000/2"}) {
        SCOPED_TRACE(text);
        const StoreClient client = init_client(text);
        EXPECT_EQ(std::get<TcpEndpoint>(client.endpoint), (TcpEndpoint{"::1", 7000}));
        EXPECT_EQ(client.database, 2);
        EXPECT_EQ(client.password, "p@ss");
    }
    try {
        // Port 99999 is above 65535, so the text is no URL at all. Unlike client_from, this
        // overload reports that as a StoreError of its own, and there too the password must not
        // appear.
        init_client("redis://:hunter2@127.0.0.1:99999/0");
        ADD_FAILURE() << "accepted";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("no valid URL"));
        EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("hunter2")));
    }
}

}  // namespace
}  // namespace quillmarsh::redis
