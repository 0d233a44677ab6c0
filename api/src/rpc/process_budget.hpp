#pragma once
// The process's memory account as one connection sees it: while it is spent, the connection grants
// no more request window and starts no new call but from the reserve, a call or so at a time for
// all connections together, handed on in the order the connections asked for it (those whose peers
// have taken all their answers first); the server tells the connection to resume() once there is
// room again.

namespace quillmarsh::api::rpc {

class ProcessBudget {
public:
    virtual ~ProcessBudget() = default;
    virtual bool spent() const = 0;
    // While spent: the reserve for one call now, or false: the connection joins its line (once)
    // and is granted it in its turn (Dispatcher::reserve_granted). Taken or granted, it goes back
    // with return_reserve() when its call is answered or gone, or when it is not needed any more.
    virtual bool take_reserve() = 0;
    virtual void return_reserve() = 0;
};

}  // namespace quillmarsh::api::rpc
