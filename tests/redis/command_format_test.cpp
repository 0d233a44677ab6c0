// Commands as they go to Redis: the request form Redis reads, byte for byte, whatever the arguments
// hold, in a buffer reused from one command to the next.

#include "redis/command_format.hpp"

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmarsh::redis {
namespace {

using Args = std::vector<std::string>;

struct FormatCase {
    const char* what;
    Args args;
    std::string bytes;
};

const std::vector<FormatCase>& format_cases()
{
    static const std::vector<FormatCase> cases = {
        {"one word", {"PING"}, "*1\r\n$4\r\nPING\r\n"},
        {"a key and a range", {"ZRANGE", "k", "0", "-1"}, "*4\r\n$6\r\nZRANGE\r\n$1\r\nk\r\n$1\r\n0\r\n$2\r\n-1\r\n"},
        {"an empty argument", {"GET", ""}, "*2\r\n$3\r\nGET\r\n$0\r\n\r\n"},
        {"line ends and a zero byte inside an argument",
         {"SET", std::string("a\r\nb\0c", 6)},
         std::string("*2\r\n$3\r\nSET\r\n$6\r\na\r\nb\0c\r\n", 25)},
        {"a length of several digits", {std::string(1234, 'x')}, "*1\r\n$1234\r\n" + std::string(1234, 'x') + "\r\n"},
        {"twelve arguments", Args(12, "a"),
         "*12\r\n" +
             [] {
                 std::string each;
                 for (int i = 0; i < 12; ++i) {
                     each += "$1\r\na\r\n";
                 }
                 return each;
             }()},
        {"no argument", {}, "*0\r\n"},
    };
    return cases;
}

TEST(FormatCommand, WritesTheRequestFormByteForByte)
{
    for (const auto& c : format_cases()) {
        SCOPED_TRACE(c.what);
        std::string out = "left from before";
        format_command(c.args, out);
        EXPECT_EQ(out, c.bytes);
    }
}

// The formatter this one replaced: the same bytes for every case.
TEST(FormatCommand, WritesWhatHiredisWrites)
{
    for (const auto& c : format_cases()) {
        SCOPED_TRACE(c.what);
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const auto& arg : c.args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        sds theirs = nullptr;
        const int length =
            redisFormatSdsCommandArgv(&theirs, static_cast<int>(argv.size()), argv.data(), lengths.data());
        ASSERT_GE(length, 0);
        const std::string expected(theirs, static_cast<std::size_t>(length));
        redisFreeSdsCommand(theirs);
        std::string ours;
        format_command(c.args, ours);
        EXPECT_EQ(ours, expected);
    }
}

}  // namespace
}  // namespace quillmarsh::redis
