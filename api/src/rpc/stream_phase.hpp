#pragma once
// Where a stream is in its life on the connection. Each phase follows one of those before it:
//
//   ReceivingHeaders ─► ReceivingBody ─► WaitingForAdmission ◄─► WaitingForAccount
//          │                  │                  │                      │
//          │                  │                  ▼                      ▼
//          │                  │           WaitingForRunSlot ─────► Running
//          ▼                  ▼                  │                      │
//       Answered ◄────────────┴──────────────────┴──────────────────────┘    (then Closed)
//
// A stream whose run slot comes after the account is spent goes back to WaitingForAccount. Any
// phase may end in Closed: the stream was reset or the connection ended.

namespace quillmarsh::api::rpc {

enum class StreamPhase {
    ReceivingHeaders,     // begun: header fields go into its request
    ReceivingBody,        // routed: its call waits, DATA goes through its request's deframer
    WaitingForAdmission,  // complete: in the connection's line until admission lets it start
    WaitingForAccount,    // complete: held back until the memory account has room or its reserve comes
    WaitingForRunSlot,    // admitted: in line for one of the run slots all connections share
    Running,              // handed to its call, in a run slot (if the connection has any)
    Answered,             // its answer is with the session
    Closed,               // reset, or its connection ended: about to be forgotten
};

}  // namespace quillmarsh::api::rpc
