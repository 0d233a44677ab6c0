// The RESP reader and the folds on byte fixtures, without a server: what a peer's bytes can make
// them build and hold, whatever the reads the bytes arrive in.

#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/util/memory_account.hpp"
#include "redis/reply_folds.hpp"
#include "redis/reply_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::redis {
namespace {

using ::testing::HasSubstr;
using util::CountsByText;
using util::CountsList;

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
    util::MemoryCharge charge;
    TreeFold tree(charge);
    for (const char byte : bytes.substr(0, bytes.size() - 5)) {
        reader.feed(&byte, 1);
    }
    ASSERT_TRUE(reader.next(tree));
    const Reply reply = tree.take();
    ASSERT_EQ(reply.kind, Reply::Kind::Array);
    ASSERT_EQ(reply.elements.size(), 3u);
    ASSERT_EQ(reply.elements[0].elements.size(), 2u);
    EXPECT_EQ(reply.elements[0].elements[0].text, "a");
    EXPECT_EQ(reply.elements[0].elements[1].integer, 7);
    EXPECT_TRUE(reply.elements[1].elements.empty());
    EXPECT_EQ(reply.elements[2].kind, Reply::Kind::Nil);
    EXPECT_GT(charge.held(), 0u);
    TreeFold next(charge);
    EXPECT_FALSE(reader.next(next));
    reader.feed("+OK\r\n", 5);
    ASSERT_TRUE(reader.next(next));
    EXPECT_EQ(next.take().text, "OK");
}

// After a reconnection the reader starts afresh: a reply cut off on the old connection, or bytes
// nobody asked for, must not be taken as the start of the new connection's first reply. A reader
// fed nothing since it was made or reset is kept, and reads as a new one.
TEST(ReplyReader, ResetForgetsWhatTheOldConnectionLeft)
{
    struct Case {
        const char* what;
        std::string_view left;
        int resets;
    };
    const Case cases[] = {
        {"nothing fed", "", 1},
        {"a reply cut off", "*2\r\n$1\r\na\r\n$5\r\nhal", 1},
        {"a reply nobody asked for after a complete one", "+FIRST\r\n+UNASKED\r\n", 1},
        {"a reply cut off, reset twice", "*3\r\n:1\r\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyReader reader;
        util::MemoryCharge charge;
        if (!c.left.empty()) {
            reader.feed(c.left.data(), c.left.size());
            TreeFold old(charge);
            reader.next(old);
        }
        for (int i = 0; i < c.resets; ++i) {
            reader.reset();
        }
        EXPECT_FALSE(reader.holds_unread());
        TreeFold fresh(charge);
        EXPECT_FALSE(reader.next(fresh));
        reader.feed("+OK\r\n", 5);
        ASSERT_TRUE(reader.next(fresh));
        EXPECT_EQ(fresh.take().text, "OK");
    }
}

// A 15-byte header declaring 2^31 - 1 elements used to be allocated whole (about 170 GB) before
// any element arrived. Memory now follows the elements actually received.
TEST(ReplyReader, DeclaredArrayLengthReservesNothingUpFront)
{
    const long before = peak_rss_kib();
    ReplyReader reader;
    util::MemoryCharge charge;
    TreeFold tree(charge);
    const std::string header = "*2147483647\r\n*2147483647\r\n:1\r\n";
    reader.feed(header.data(), header.size());
    EXPECT_FALSE(reader.next(tree));
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB of peak memory for a header";
    EXPECT_LT(charge.held(), 256 * 1024u) << "bytes charged for a header";
}

TEST(ReplyReader, RefusesMalformedBytes)
{
    ReplyReader reader;
    IgnoreFold ignored;
    reader.feed("?\r\n", 3);
    EXPECT_THROW(reader.next(ignored), StoreError);
}

TEST(ReplyReader, AnErrorReplyEndsTheReplyWithoutReachingTheFold)
{
    ReplyReader reader;
    util::MemoryCharge charge;
    TreeFold tree(charge);
    reader.feed("-WRONGTYPE no\r\n:1\r\n", 19);
    const auto end = reader.next(tree);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error, "WRONGTYPE no");
    EXPECT_EQ(charge.held(), 0u);
    const auto next = reader.next(tree);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->error);
    EXPECT_EQ(tree.take().integer, 1);
}

// ---- the folds, fed every way the bytes can be split ---------------------------------------------

using Outcome =
    std::variant<CountsByText, CountsList, std::vector<std::string>, std::vector<std::uint64_t>, std::uint64_t>;

struct Refused {
    std::string message;
    bool mid_reply = false;  // thrown by an element, before the reply's end
};

struct Folded {
    std::variant<Outcome, Refused> result;
    std::size_t charged = 0;
};

enum class Shape { Texts, CountsByText, AddedCounts, CountsList, Counts, Integer };

// Folds the one reply in `bytes` fed as [0, split) and [split, end), or one byte at a time when
// split is 0.
Folded fold(Shape shape, std::string_view bytes, std::size_t split)
{
    util::MemoryCharge charge;
    ReplyReader reader;
    std::vector<std::string> texts;
    CountsByText map{};
    CountsByText added{{"earlier", 7}};
    CountsList list;
    std::vector<std::uint64_t> counts;
    TextsFold texts_fold(texts, charge);
    CountsByTextFold map_fold(map, charge);
    AddedCountsFold added_fold(added, charge);
    CountsListFold list_fold(list, charge);
    CountsFold counts_fold(counts, charge);
    IntegerFold integer_fold;
    ReplyFold* folds[] = {&texts_fold, &map_fold, &added_fold, &list_fold, &counts_fold, &integer_fold};
    ReplyFold& chosen = *folds[static_cast<int>(shape)];

    Folded folded;
    std::optional<ReplyEnd> end;
    try {
        const auto feed = [&](std::string_view piece) {
            reader.feed(piece.data(), piece.size());
            end = reader.next(chosen);
        };
        if (split == 0) {
            for (std::size_t i = 0; i < bytes.size() && !end; ++i) {
                feed(bytes.substr(i, 1));
            }
        } else {
            feed(bytes.substr(0, split));
            if (!end) {
                feed(bytes.substr(split));
            }
        }
    } catch (const StoreError& error) {
        folded.result = Refused{error.what(), true};
        return folded;
    }
    if (!end) {
        folded.result = Refused{"incomplete", true};
        return folded;
    }
    try {
        if (end->error) {
            throw StoreError(*end->error);
        }
        chosen.finish();
    } catch (const StoreError& error) {
        folded.result = Refused{error.what(), false};
        return folded;
    }
    folded.charged = charge.held();
    switch (shape) {
        case Shape::Texts: folded.result = Outcome(texts); break;
        case Shape::CountsByText: folded.result = Outcome(map); break;
        case Shape::AddedCounts: folded.result = Outcome(added); break;
        case Shape::CountsList: folded.result = Outcome(list); break;
        case Shape::Counts: folded.result = Outcome(counts); break;
        case Shape::Integer: folded.result = Outcome(integer_fold.value()); break;
    }
    return folded;
}

struct FoldCase {
    std::string what;
    Shape shape;
    std::string bytes;
    std::variant<Outcome, Refused> expected;
};

TEST(ReplyFolds, GiveTheSameAnswerWhereverTheBytesAreSplit)
{
    const std::string pairs = "*4\r\n$1\r\na\r\n$1\r\n3\r\n$16\r\nMozilla/5.0 (X11\r\n$2\r\n10\r\n";
    const std::vector<FoldCase> cases = {
        {"texts", Shape::Texts, "*3\r\n$9\r\na.example\r\n+b\r\n$0\r\n\r\n",
         Outcome(std::vector<std::string>{"a.example", "b", ""})},
        {"no texts", Shape::Texts, "*0\r\n", Outcome(std::vector<std::string>{})},
        {"a text that is no UTF-8", Shape::Texts, "*2\r\n$1\r\na\r\n$2\r\n\xc0\xaf\r\n",
         Refused{"a text in the Redis reply is not valid UTF-8", true}},
        {"an integer among texts", Shape::Texts, "*2\r\n$1\r\na\r\n:1\r\n",
         Refused{"expected a list of texts from Redis, got an integer", true}},
        {"a nested array among texts", Shape::Texts, "*2\r\n*1\r\n$1\r\na\r\n$1\r\nb\r\n",
         Refused{"expected a list of texts from Redis, got an array", true}},
        {"texts asked, a bulk string came", Shape::Texts, "$1\r\na\r\n",
         Refused{"expected a list of texts from Redis, got a bulk string", false}},
        {"texts asked, nil came", Shape::Texts, "*-1\r\n",
         Refused{"expected a list of texts from Redis, got nil", false}},
        {"an error reply", Shape::Texts, "-ERR broken\r\n", Refused{"ERR broken", false}},
        {"pairs into a map", Shape::CountsByText, pairs, Outcome(CountsByText{{"a", 3}, {"Mozilla/5.0 (X11", 10}})},
        {"the first of equal members", Shape::CountsByText, "*4\r\n+a\r\n+1\r\n+a\r\n+2\r\n",
         Outcome(CountsByText{{"a", 1}})},
        {"pairs added", Shape::AddedCounts, "*4\r\n+a\r\n+1\r\n+a\r\n+2\r\n",
         Outcome(CountsByText{{"earlier", 7}, {"a", 3}})},
        {"pairs as a list", Shape::CountsList, pairs, Outcome(CountsList{{"a", 3}, {"Mozilla/5.0 (X11", 10}})},
        {"an odd number of elements", Shape::CountsByText, "*3\r\n+a\r\n+1\r\n+b\r\n",
         Refused{"a Redis member and score reply has an odd number of elements", true}},
        {"a fractional score", Shape::CountsList, "*2\r\n+a\r\n$3\r\n2.5\r\n",
         Refused{"the score of a Redis member is not an unsigned integer: 2.5", true}},
        {"an integer score", Shape::AddedCounts, "*2\r\n+a\r\n:2\r\n",
         Refused{"the score of a Redis member is not an unsigned integer", true}},
        {"a member that is no text", Shape::CountsByText, "*2\r\n:1\r\n+1\r\n",
         Refused{"expected member and score pairs from Redis, got an integer", true}},
        {"counts", Shape::Counts, "*3\r\n:1\r\n$2\r\n42\r\n:0\r\n", Outcome(std::vector<std::uint64_t>{1, 42, 0})},
        {"a negative count", Shape::Counts, "*2\r\n:1\r\n:-1\r\n",
         Refused{"an element of a Redis list of counts is not an unsigned integer", true}},
        {"an integer", Shape::Integer, ":12\r\n", Outcome(std::uint64_t{12})},
        {"a negative integer", Shape::Integer, ":-5\r\n",
         Refused{"Redis answered the negative integer -5 where a count was expected", false}},
        {"an array for an integer", Shape::Integer, "*1\r\n:1\r\n",
         Refused{"expected an integer from Redis, got an array", true}},
        {"a status for an integer", Shape::Integer, "+OK\r\n",
         Refused{"expected an integer from Redis, got a status", false}},
    };
    for (const auto& c : cases) {
        for (std::size_t split = 0; split < c.bytes.size(); ++split) {
            SCOPED_TRACE(c.what + ", split at " + std::to_string(split));
            const Folded folded = fold(c.shape, c.bytes, split);
            if (const auto* refused = std::get_if<Refused>(&c.expected)) {
                const auto* got = std::get_if<Refused>(&folded.result);
                ASSERT_NE(got, nullptr) << "not refused";
                EXPECT_EQ(got->message, refused->message);
                EXPECT_EQ(got->mid_reply, refused->mid_reply);
            } else {
                const auto* got = std::get_if<Outcome>(&folded.result);
                ASSERT_NE(got, nullptr) << std::get<Refused>(folded.result).message;
                EXPECT_EQ(*got, std::get<Outcome>(c.expected));
            }
        }
    }
}

// What a fold holds is charged as it grows: entries with their keys' heap bytes, lists by their
// capacity. A repeated member grows nothing.
TEST(ReplyFolds, ChargeWhatTheirContainersHold)
{
    const std::string long_member(100, 'u');
    const std::string bytes = "*6\r\n+a\r\n+1\r\n$100\r\n" + long_member + "\r\n+2\r\n+a\r\n+3\r\n";
    const Folded map = fold(Shape::AddedCounts, bytes, 1);
    EXPECT_EQ(map.charged, util::map_entry_bytes("a") + util::map_entry_bytes(long_member));

    const Folded texts = fold(Shape::Texts, "*2\r\n+a\r\n$100\r\n" + long_member + "\r\n", 1);
    EXPECT_EQ(texts.charged, 2 * sizeof(std::string) + util::text_heap_bytes(long_member));
}

// A ranking's candidates come as a new map whose order the count script's keys follow: the fold
// must give the order a map made from the whole reply had, or the store sees other commands.
TEST(ReplyFolds, ANewMapHasTheOrderOfOneMadeFromTheWholeReply)
{
    std::string bytes = "*600\r\n";
    CountsByText whole;
    whole.reserve(300);
    for (int i = 0; i < 300; ++i) {
        const std::string member = "192.0.2." + std::to_string(i);
        bytes += "$" + std::to_string(member.size()) + "\r\n" + member + "\r\n+150\r\n";
        whole.emplace(member, 150);
    }
    const Folded folded = fold(Shape::CountsByText, bytes, bytes.size() / 2);
    const auto& map = std::get<CountsByText>(std::get<Outcome>(folded.result));
    const std::vector<std::pair<std::string, std::uint64_t>> order(map.begin(), map.end());
    const std::vector<std::pair<std::string, std::uint64_t>> expected(whole.begin(), whole.end());
    EXPECT_EQ(order, expected);
}

// ---- a declared length weighed against the call's cap -------------------------------------------

enum class Kept { Tree, Texts, CountsByText, AddedCounts, CountsList, Counts, FirstFour };

struct HeaderCase {
    std::string what;
    Kept kept;
    std::size_t cap;
    std::string bytes;       // the reply's start: its header, and perhaps what precedes a nested one
    std::size_t pairs_held;  // pairs a sum has taken from an earlier reply
    bool refused;
};

std::string array_header(std::size_t elements) { return "*" + std::to_string(elements) + "\r\n"; }

// `count` pairs of distinct short members, as a sorted set read WITHSCORES answers.
std::string distinct_pairs(std::size_t count)
{
    std::string bytes = array_header(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes += "+m" + std::to_string(i) + "\r\n+1\r\n";
    }
    return bytes;
}

// Feeds `c.bytes` to the fold the case names, on a call capped at `c.cap`; the reply stays
// incomplete. Returns the MemoryExhausted message, or nothing when the header was taken.
std::optional<std::string> fold_header(const HeaderCase& c, util::CallMemory& memory, util::MemoryCharge& charge)
{
    std::vector<std::string> texts;
    CountsByText map;
    CountsList list;
    std::vector<std::uint64_t> counts;
    std::vector<Reply> values;
    TreeFold tree_fold(charge);
    TextsFold texts_fold(texts, charge);
    CountsByTextFold map_fold(map, charge);
    AddedCountsFold added_fold(map, charge);
    CountsListFold list_fold(list, charge);
    CountsFold counts_fold(counts, charge);
    LeadingValuesFold first_four_fold(values, 4, charge);
    ReplyFold* folds[] = {&tree_fold, &texts_fold, &map_fold, &added_fold, &list_fold, &counts_fold, &first_four_fold};
    ReplyFold& chosen = *folds[static_cast<int>(c.kept)];
    ReplyReader reader;
    if (c.pairs_held > 0) {
        const std::string earlier = distinct_pairs(c.pairs_held);
        reader.feed(earlier.data(), earlier.size());
        EXPECT_TRUE(reader.next(chosen));
        chosen.finish();
        EXPECT_EQ(map.size(), c.pairs_held);
    }
    try {
        reader.feed(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(reader.next(chosen)) << "the reply is only begun";
    } catch (const util::MemoryExhausted& exhausted) {
        EXPECT_TRUE(memory.failed());
        return exhausted.what();
    }
    EXPECT_FALSE(memory.failed());
    return std::nullopt;
}

// The least each fold's container grows by for the declared elements, on top of what the call
// holds: up to the cap the reply is read, a byte past it the call fails at the header, before any
// element has been waited for. A sum's map counts the entries it holds already (a sorted set's
// members are distinct, so a reply adds at least its pairs less those); a fold that keeps the first
// four elements costs four at most, however long the reply.
TEST(ReplyFolds, WeighADeclaredLengthAgainstTheCallsCapAtTheHeader)
{
    const std::size_t text = TextsFold::least_element_bytes;
    const std::size_t entry = util::map_entry_bytes("");
    const std::size_t pair = CountsListFold::least_pair_bytes;
    const std::size_t count = CountsFold::least_element_bytes;
    const std::size_t node = TreeFold::least_element_bytes;
    const std::size_t first = LeadingValuesFold::least_element_bytes;
    const std::size_t n = 100'000;
    // A tree's root of one element holds its node and one reserved slot when the nested header comes.
    const std::size_t root = 2 * node;
    const std::vector<HeaderCase> cases = {
        {"texts, under", Kept::Texts, n * text, array_header(n - 1), 0, false},
        {"texts, at", Kept::Texts, n * text, array_header(n), 0, false},
        {"texts, over", Kept::Texts, n * text, array_header(n + 1), 0, true},
        {"texts, ten million", Kept::Texts, 64 << 20, array_header(10'000'000), 0, true},
        {"a new map, under", Kept::CountsByText, n * entry, array_header(2 * (n - 1)), 0, false},
        {"a new map, at", Kept::CountsByText, n * entry, array_header(2 * n), 0, false},
        {"a new map, over", Kept::CountsByText, n * entry, array_header(2 * (n + 1)), 0, true},
        {"a sum holding entries, under", Kept::AddedCounts, n * entry, array_header(2 * (n - 1)), 1000, false},
        {"a sum holding entries, at", Kept::AddedCounts, n * entry, array_header(2 * n), 1000, false},
        {"a sum holding entries, over", Kept::AddedCounts, n * entry, array_header(2 * (n + 1)), 1000, true},
        {"a sum holding more entries than a reply brings", Kept::AddedCounts, 1000 * entry, array_header(2 * 999), 1000,
         false},
        {"a list of pairs, under", Kept::CountsList, n * pair, array_header(2 * (n - 1)), 0, false},
        {"a list of pairs, at", Kept::CountsList, n * pair, array_header(2 * n), 0, false},
        {"a list of pairs, over", Kept::CountsList, n * pair, array_header(2 * (n + 1)), 0, true},
        {"counts, under", Kept::Counts, n * count, array_header(n - 1), 0, false},
        {"counts, at", Kept::Counts, n * count, array_header(n), 0, false},
        {"counts, over", Kept::Counts, n * count, array_header(n + 1), 0, true},
        {"a tree, under", Kept::Tree, n * node, array_header(n - 1), 0, false},
        {"a tree, at", Kept::Tree, n * node, array_header(n), 0, false},
        {"a tree, over", Kept::Tree, n * node, array_header(n + 1), 0, true},
        {"a tree's nested array, at", Kept::Tree, root + n * node, array_header(1) + array_header(n), 0, false},
        {"a tree's nested array, over", Kept::Tree, root + n * node, array_header(1) + array_header(n + 1), 0, true},
        {"the first four of a long reply, at", Kept::FirstFour, 4 * first, array_header(10'000'000), 0, false},
        {"the first four of a long reply, over", Kept::FirstFour, 4 * first - 1, array_header(10'000'000), 0, true},
        {"the first four of three, at", Kept::FirstFour, 3 * first, array_header(3), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto account = std::make_shared<util::MemoryAccount>(SIZE_MAX, c.cap);
        const auto memory = account->open_call();
        util::MemoryCharge charge(memory);
        const std::optional<std::string> refused = fold_header(c, *memory, charge);
        EXPECT_EQ(refused.has_value(), c.refused) << refused.value_or("taken");
        if (refused) {
            EXPECT_EQ(*refused, util::MemoryAccount::cap_message(c.cap));
            EXPECT_EQ(account->calls_failed_at_cap(), 1u);
        }
        EXPECT_LE(memory->held(), c.cap) << "charged past the cap for a header";
    }
}

// A scanner's minute, 200,000 distinct URLs, is 400,000 elements: summed into the report's map
// after four such minutes it is still read, on the call's cap.
TEST(ReplyFolds, AScannersMinuteIsReadOnTopOfFourEarlierOnes)
{
    const auto memory = std::make_shared<util::MemoryAccount>(SIZE_MAX, 64 << 20)->open_call();
    util::MemoryCharge charge(memory);
    CountsByText urls;
    AddedCountsFold fold(urls, charge);
    ReplyReader reader;
    for (int minute = 0; minute < 5; ++minute) {
        SCOPED_TRACE(minute);
        const std::string bytes = distinct_pairs(200'000);
        reader.feed(bytes.data(), bytes.size());
        ASSERT_TRUE(reader.next(fold));
        fold.finish();
    }
    EXPECT_EQ(urls.size(), 200'000u);
    EXPECT_FALSE(memory->failed());
}

// A call whose charges pass its cap fails at the element that passes it: a header whose least
// cost fits is read on, and the reader stops at that element, before the reply's end.
TEST(ReplyFolds, StopAtTheElementThatPassesTheCallsCap)
{
    const std::size_t cap = 256 * 1024;
    const std::size_t declared = 8000;  // 8000 slots of texts fit; 8000 texts with their bytes do not
    ASSERT_LE(declared * TextsFold::least_element_bytes, cap);
    const auto memory = std::make_shared<util::MemoryAccount>(SIZE_MAX, cap)->open_call();
    util::MemoryCharge charge(memory);
    std::vector<std::string> texts;
    TextsFold fold(texts, charge);
    ReplyReader reader;
    const std::string header = "*" + std::to_string(declared) + "\r\n";
    reader.feed(header.data(), header.size());
    ASSERT_FALSE(reader.next(fold));
    const std::string text(20, 'x');  // past the string's own room: each takes heap bytes too
    std::string chunk;
    for (int i = 0; i < 100; ++i) {
        chunk += "$20\r\n" + text + "\r\n";
    }
    std::size_t fed = 0;
    try {
        for (; fed < declared; fed += 100) {
            reader.feed(chunk.data(), chunk.size());
            ASSERT_FALSE(reader.next(fold));
        }
        FAIL() << "the whole reply was taken";
    } catch (const util::MemoryExhausted& exhausted) {
        EXPECT_THAT(exhausted.what(), HasSubstr("passed its limit"));
    }
    EXPECT_GT(fed, 0u) << "refused at the header";
    EXPECT_LT(fed, declared) << "elements read before the cap stopped the reading";
    EXPECT_LE(memory->held(), cap);
    charge.clear();
    EXPECT_EQ(memory->held(), 0u);
}

}  // namespace
}  // namespace quillmarsh::redis
