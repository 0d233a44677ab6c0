#pragma once
// The run slots: one for each operation running at once, shared by all connections of the process: a connection takes
// one for each operation it starts and gives it back when that operation's stream is answered or
// gone. When none is free, the connection joins the line and is granted one later, in its turn;
// the server decides whose turn it is.

namespace quillmarsh::api::rpc {

class RunSlotLine {
public:
    virtual ~RunSlotLine() = default;
    // A run slot now, or false: the connection is granted one later (Dispatcher::run_slot_granted).
    virtual bool take_or_queue() = 0;
    // A run slot back: its operation ended, or a granted run slot is not needed any more.
    virtual void give_back() = 0;
    // One run slot asked for by take_or_queue() is not needed any more (its stream went first).
    virtual void withdraw() = 0;
};

}  // namespace quillmarsh::api::rpc
