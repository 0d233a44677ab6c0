// A minute's classification counts, as the store's HMGET hands them over, added to a ClassMap.

#include "quillmarsh/redis/classification_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmarsh::redis {
namespace {

using util::CountsByText;

// The members of Reply are, in order, its kind, text, integer and elements; only the first two
// matter here.
Reply text(std::string value) { return Reply{Reply::Kind::String, std::move(value), 0, {}}; }
// A default Reply stands for the nil Redis sends for a missing field.
const Reply nil{};

// The five values in field order: dynamic, malicious, spam, static, path.
CountsByText added(const std::vector<Reply>& values, ClassMap tally = {})
{
    add_classification_values(tally, values);
    return tally.stringify_keys();
}

TEST(ClassificationValues, AMissingHashAddsEveryClassWithZero)
{
    // Adding zero still creates the entry, so a missing hash is told apart from a minute that was
    // never added.
    EXPECT_EQ(added({nil, nil, nil, nil, nil}),
              (CountsByText{{"dynamic", 0}, {"malicious", 0}, {"spam", 0}, {"static", 0}, {"path", 0}}));
    EXPECT_EQ(added({}), added({nil, nil, nil, nil, nil}));  // fewer values than fields: the rest count 0
}

TEST(ClassificationValues, AreTakenInFieldOrder)
{
    // Five different values, so that two swapped fields cannot go unnoticed.
    EXPECT_EQ(added({text("1"), text("2"), text("3"), text("4"), text("5")}),
              (CountsByText{{"dynamic", 1}, {"malicious", 2}, {"spam", 3}, {"static", 4}, {"path", 5}}));
}

TEST(ClassificationValues, ReadDigitTextsAndCountAnythingElseAsZero)
{
    struct Case {
        Reply value;
        std::uint64_t count;
    };
    // The largest accepted text is 2^64 - 1; one more overflows and counts 0, without wrapping or
    // stopping at the limit. A leading plus is accepted, a minus or a blank is not. Only String
    // and Status replies are read as text, so even an Integer reply of 6 counts 0.
    const std::vector<Case> cases = {
        {text("7"), 7},
        {text("+3"), 3},
        {text("18446744073709551615"), 18446744073709551615u},
        {Reply{Reply::Kind::Status, "9", 0, {}}, 9},
        {text("abc"), 0},
        {text("-3"), 0},
        {text("2.5"), 0},
        {text(""), 0},
        {text("+"), 0},
        {text(" 4"), 0},
        {text("18446744073709551616"), 0},
        {Reply{Reply::Kind::Integer, "", 6, {}}, 0},
        {Reply{Reply::Kind::Array, "", 0, {text("1")}}, 0},
    };
    for (const auto& c : cases) {
        // The single value lands in the first field, dynamic.
        EXPECT_EQ(added({c.value}).at("dynamic"), c.count) << c.value.text;
    }
}

TEST(ClassificationValues, SuccessiveMinutesAddUp)
{
    ClassMap tally;
    add_classification_values(tally, {text("7"), nil, nil, nil, text("1")});
    add_classification_values(tally, {text("5"), nil, nil, nil, nil});
    // dynamic is 7 + 5 = 12, and the nil in the second call leaves path at 1.
    EXPECT_EQ(tally.stringify_keys(),
              (CountsByText{{"dynamic", 12}, {"malicious", 0}, {"spam", 0}, {"static", 0}, {"path", 1}}));
}

TEST(ClassificationValues, MinutesSummedPastTheLargestCountStayAtIt)
{
    ClassMap tally;
    add_classification_values(tally, {text("18446744073709551615"), text("18446744073709551614"), nil, nil, nil});
    add_classification_values(tally, {text("1"), text("1"), nil, nil, nil});
    EXPECT_EQ(tally.stringify_keys(), (CountsByText{{"dynamic", 18446744073709551615u},
                                                    {"malicious", 18446744073709551615u},
                                                    {"spam", 0},
                                                    {"static", 0},
                                                    {"path", 0}}));
}

}  // namespace
}  // namespace quillmarsh::redis
