#pragma once
// Which streams get back the request window for the bytes they took in, as a pure function of
// what the connection holds and the process's memory account: nothing while the account is spent;
// the oldest unfinished request always, so it can complete whatever the others hold; the others
// while the requests beside the oldest hold less than their share together.

#include <cstddef>

namespace quillmarsh::api::rpc {

enum class WindowGrant {
    Every,           // every stream owed window gets it
    OldestOnly,      // the others hold their share already
    WaitForAccount,  // none until the account has room
};

struct WindowView {
    bool account_spent = false;
    std::size_t held_beside_oldest = 0;   // request bytes the unfinished requests but the oldest hold
    std::size_t share_beside_oldest = 0;  // beyond which they get no more window
};

WindowGrant judge_window(const WindowView& view);

}  // namespace quillmarsh::api::rpc
