// Whether a complete request starts its call: the connection's own answers waiting first, then
// the process's memory account, whatever else the connection holds.
#include "rpc/admission.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::api::rpc {
namespace {

struct AdmissionCase {
    std::string name;
    AdmissionView view;
    Admission expected;
};

void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class Admit : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admit, DecidesFromTheAnswersWaitingAndTheAccount)
{
    EXPECT_EQ(judge_admission(GetParam().view), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Admit,
    ::testing::Values(
        AdmissionCase{"RoomAndNothingWaiting", {.answer_bytes_waiting = 0, .answer_budget = 100}, Admission::Start},
        AdmissionCase{"AnswersBelowTheirBudget", {.answer_bytes_waiting = 99, .answer_budget = 100}, Admission::Start},
        AdmissionCase{
            "AnswersAtTheirBudget", {.answer_bytes_waiting = 100, .answer_budget = 100}, Admission::WaitForPeer},
        AdmissionCase{"AnswersAtTheirBudgetAndAccountSpent",
                      {.answer_bytes_waiting = 100, .answer_budget = 100, .account_spent = true},
                      Admission::WaitForPeer},
        // A connection that holds nothing starts only from the reserve too.
        AdmissionCase{"AccountSpentHoldingNothing",
                      {.answer_bytes_waiting = 0, .answer_budget = 100, .account_spent = true},
                      Admission::FromReserve}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmarsh::api::rpc
