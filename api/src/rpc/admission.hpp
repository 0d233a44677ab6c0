#pragma once
// Whether a complete request of a connection may start its call now, as a pure function of what
// the connection and the process's memory account show: answers its peer does not take hold the
// connection's calls back; while the account is spent a call starts only from the reserve (one
// call or so at a time, all connections together), whatever the connection holds.

#include <cstddef>

namespace quillmarsh::api::rpc {

enum class Admission {
    Start,        // the account has room
    FromReserve,  // the account is spent: start if the reserve has room, else wait for room
    WaitForPeer,  // the connection's answers wait for its peer: wait until it takes them
};

struct AdmissionView {
    std::size_t answer_bytes_waiting = 0;  // this connection's answers its peer has not taken
    std::size_t answer_budget = 0;         // beyond which this connection starts nothing
    bool account_spent = false;
};

Admission judge_admission(const AdmissionView& view);

}  // namespace quillmarsh::api::rpc
