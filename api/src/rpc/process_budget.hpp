#pragma once
// The bytes all connections of the process may hold together: the server keeps the count. While
// it is spent, a connection grants no more request window and starts no new operation; the server
// tells it to resume() once there is room again.

namespace quillmarsh::api::rpc {

class ProcessBudget {
public:
    virtual ~ProcessBudget() = default;
    virtual bool spent() const = 0;
};

}  // namespace quillmarsh::api::rpc
