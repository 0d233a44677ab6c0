// Which streams get their request window back: nothing while the account is spent, the oldest
// unfinished request always, the others while they hold no more than their share beside it.
#include "rpc/window_grant.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::api::rpc {
namespace {

struct WindowCase {
    std::string name;
    WindowView view;
    WindowGrant expected;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class GrantWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(GrantWindow, DecidesFromTheAccountAndWhatTheOthersHold)
{
    EXPECT_EQ(judge_window(GetParam().view), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GrantWindow,
    ::testing::Values(
        WindowCase{"NothingHeld", {.held_beside_oldest = 0, .share_beside_oldest = 100}, WindowGrant::Every},
        WindowCase{"OthersAtTheirShare", {.held_beside_oldest = 100, .share_beside_oldest = 100}, WindowGrant::Every},
        WindowCase{
            "OthersBeyondTheirShare", {.held_beside_oldest = 101, .share_beside_oldest = 100}, WindowGrant::OldestOnly},
        // The oldest waits with the others: the account has no room for any request byte.
        WindowCase{"AccountSpent",
                   {.account_spent = true, .held_beside_oldest = 0, .share_beside_oldest = 100},
                   WindowGrant::WaitForAccount},
        WindowCase{"AccountSpentAndOthersBeyondTheirShare",
                   {.account_spent = true, .held_beside_oldest = 101, .share_beside_oldest = 100},
                   WindowGrant::WaitForAccount}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmarsh::api::rpc
