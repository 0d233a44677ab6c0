#include "rpc/window_grant.hpp"

namespace quillmarsh::api::rpc {

WindowGrant judge_window(const WindowView& view)
{
    if (view.account_spent) {
        return WindowGrant::WaitForAccount;
    }
    return view.held_beside_oldest > view.share_beside_oldest ? WindowGrant::OldestOnly : WindowGrant::Every;
}

}  // namespace quillmarsh::api::rpc
