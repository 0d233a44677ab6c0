#include "rpc/admission.hpp"

namespace quillmarsh::api::rpc {

Admission judge_admission(const AdmissionView& view)
{
    if (view.answer_bytes_waiting >= view.answer_budget) {
        return Admission::WaitForPeer;
    }
    return view.account_spent ? Admission::FromReserve : Admission::Start;
}

}  // namespace quillmarsh::api::rpc
