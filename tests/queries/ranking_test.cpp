// The pure pieces of top and over: ranking, the cut, the temporary key and the counting command.

#include "queries/ranking.hpp"
#include "queries/store_commands.hpp"
#include "queries/temp_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

namespace quillmarsh::api::queries {
namespace {

namespace redis = quillmarsh::redis;

// Takes the first `count` entries by index without a bounds check, so `count` must not exceed the
// ranking's size.
std::vector<std::string> clients_of(const std::vector<RankedClient>& ranking, std::size_t count)
{
    std::vector<std::string> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(ranking[i].client);
    }
    return clients;
}

// Candidates 192.0.2.1 with 7, .2 with 3, .3 with 7 and .4 with 0 window hosts; 100 hits each.
std::vector<RankedClient> example_ranking()
{
    // Counts belong to candidates by position, whereas hits are looked up by client text.
    return rank_candidates({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}, {7, 3, 7, 0},
                           {{"192.0.2.1", 100}, {"192.0.2.2", 100}, {"192.0.2.3", 100}, {"192.0.2.4", 100}});
}

TEST(Ranking, HighestWindowCountFirst)
{
    const auto ranking = example_ranking();
    EXPECT_EQ(clients_of(ranking, 4), (std::vector<std::string>{"192.0.2.1", "192.0.2.3", "192.0.2.2", "192.0.2.4"}));
    EXPECT_EQ(ranking[0].window_count, 7u);
    EXPECT_EQ(ranking[3].window_count, 0u);
    EXPECT_EQ(ranking[3].hits, 100u);
}

TEST(Ranking, TiesGoByHitsThenClientTextWhateverTheCandidateOrder)
{
    // Window count 5 for all but "e"; "b" and "d" tie on hits too, so their texts decide.
    const redis::CountsByText hits = {{"a", 120}, {"b", 300}, {"c", 999}, {"d", 300}, {"e", 100}};
    const std::map<std::string, std::uint64_t> window = {{"a", 5}, {"b", 5}, {"c", 2}, {"d", 5}, {"e", 5}};
    // Of the four with window count 5, "b" and "d" lead with 300 hits, then "a" with 120 and "e"
    // with 100. "c" comes last on its window count of 2, despite having the most hits.
    const std::vector<std::string> expected = {"b", "d", "a", "e", "c"};

    // Must start sorted: next_permutation stops after the last order in sequence, so only from
    // here does the loop cover all 120.
    std::vector<std::string> candidates = {"a", "b", "c", "d", "e"};
    do {
        std::vector<std::uint64_t> counts;
        for (const auto& client : candidates) {
            // Rebuilt for each permutation, because counts are matched to candidates by position.
            counts.push_back(window.at(client));
        }
        EXPECT_EQ(clients_of(rank_candidates(candidates, counts, hits), 5), expected)
            << ::testing::PrintToString(candidates);
    } while (std::next_permutation(candidates.begin(), candidates.end()));
}

TEST(Ranking, PairsOnlyAsManyCandidatesAsThereAreCounts)
{
    const redis::CountsByText hits = {{"a", 100}, {"b", 100}, {"c", 100}};
    // "c" has no count and drops out; "b" with 5 then precedes "a" with 1.
    EXPECT_EQ(clients_of(rank_candidates({"a", "b", "c"}, {1, 5}, hits), 2), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(rank_candidates({}, {}, {}).empty());
    // The reverse mismatch, a count without a candidate, is an error.
    EXPECT_THROW(rank_candidates({"a"}, {1, 2}, hits), std::runtime_error);
}

TEST(Ranking, CutsByPositionOrByCountWithTheLimitSignExtended)
{
    struct Case {
        MultiClientMode mode;
        std::int32_t limit;
        std::size_t listed;
    };
    // The ranking's counts are 7, 7, 3 and 0. Top admits the smaller of limit and size; Over
    // admits counts at or above the limit, so 3 gives three. Sign extension turns -1 into the
    // largest unsigned value: Top then admits all four and Over none.
    const std::vector<Case> cases = {
        {MultiClientMode::Top, 0, 0},  {MultiClientMode::Top, 2, 2},   {MultiClientMode::Top, 4, 4},
        {MultiClientMode::Top, 10, 4}, {MultiClientMode::Top, -1, 4},  {MultiClientMode::Top, INT32_MIN, 4},
        {MultiClientMode::Over, 0, 4}, {MultiClientMode::Over, 3, 3},  {MultiClientMode::Over, 7, 2},
        {MultiClientMode::Over, 8, 0}, {MultiClientMode::Over, -1, 0}, {MultiClientMode::Over, INT32_MAX, 0},
    };
    const auto ranking = example_ranking();
    for (const auto& c : cases) {
        EXPECT_EQ(admitted_count(ranking, c.mode, c.limit), c.listed)
            << (c.mode == MultiClientMode::Top ? "top " : "over ") << c.limit;
    }
    // Threshold 0 admits any count, but an empty ranking has nothing to admit.
    EXPECT_EQ(admitted_count({}, MultiClientMode::Over, 0), 0u);
}

TEST(TempKey, IsAFreshLowerCaseVersionFourUuid)
{
    // The fixed 4 is the UUID's version digit, and [89ab] is the digit that carries its variant
    // bits.
    const std::regex form("temp_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string key = make_temp_key();
        // Five characters of "temp_" plus the 36 of a UUID.
        EXPECT_EQ(key.size(), 41u);
        EXPECT_TRUE(std::regex_match(key, form)) << key;
        seen.insert(key);
    }
    // The set drops duplicates, so a full hundred means no key came twice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(WindowCountCommand, SendsTheScriptWholeWithTheKeysInCandidateOrder)
{
    const auto moment =
        quillmarsh::redis::LocalMoment{std::chrono::system_clock::from_time_t(1709626050), std::chrono::hours(1)};
    // With no candidates the command is still complete: key count "0", then the bounds. These are
    // Unix seconds, 1709626050 - 300 and 1709626050, so the one-hour local offset does not shift
    // them.
    EXPECT_EQ(window_count_command({}, moment),
              (quillmarsh::redis::Command{"EVAL", std::string(window_count_script), "0", "1709625750", "1709626050"}));

    // Enough candidates for the parallel formatting to split the work.
    std::vector<std::string> candidates;
    for (int i = 0; i < 5000; ++i) {
        candidates.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    const auto command = window_count_command(candidates, moment);
    // The five extras are EVAL, the script, the key count and the two bounds, so the keys start at
    // index 3.
    ASSERT_EQ(command.size(), candidates.size() + 5);
    EXPECT_EQ(command[2], "5000");
    for (std::size_t j = 0; j < candidates.size(); ++j) {
        // Order is essential: the script returns bare counts, which are matched to candidates by
        // position alone.
        ASSERT_EQ(command[3 + j], candidates[j] + "_vhosts") << j;
    }
    EXPECT_EQ(command[command.size() - 2], "1709625750");
    EXPECT_EQ(command.back(), "1709626050");
}

}  // namespace
}  // namespace quillmarsh::api::queries
