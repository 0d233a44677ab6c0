#pragma once
// The process's memory account as a connection sees it: while it is spent, a connection grants no
// more request window and starts no new call but from the reserve, a call or so at a time for all
// connections together; the server tells it to resume() once there is room again or the reserve
// is back.

#include <cstddef>

namespace quillmarsh::api::rpc {

class ProcessBudget {
public:
    virtual ~ProcessBudget() = default;
    virtual bool spent() const = 0;
    // While spent: a place in the reserve for one call, or false (the connection is resumed once
    // it is back). A place taken goes back with return_reserve() when its call is answered or gone.
    virtual bool take_reserve() = 0;
    virtual void return_reserve() = 0;
};

}  // namespace quillmarsh::api::rpc
