#pragma once
// Network namespaces for tests that run several servers on the fixed port: each server gets a
// namespace of its own, linked to the test's namespace by a veth pair, like a machine on a small
// network of its own. A namespace is held by a child process, so it goes away (veth pair
// included) with that child on every way out of the test, a crash included.

#include "support/child_process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qm_test {

// Moves the calling process into a network namespace of its own with its loopback up, so that
// the links and addresses the test adds touch no other network. Call before any thread starts.
// Returns why it could not (not root, say), or nothing once done.
std::optional<std::string> enter_private_network();

class NetworkNamespace {
public:
    // A namespace reached over the subnet 10.201.<subnet>.0/24: the test's side of the link is
    // .1, the namespace's side .2. Throws std::runtime_error when a step fails.
    explicit NetworkNamespace(int subnet);
    // Removes the link at once; the kernel would remove it with the namespace, but later.
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // The address inside the namespace, and the test's address as seen from inside it.
    const std::string& address() const { return address_; }
    const std::string& outside_address() const { return outside_address_; }

    // `argv` run inside the namespace; the program keeps the process id of the command.
    std::vector<std::string> inside(std::vector<std::string> argv) const;

private:
    qm_test::ChildProcess holder_;
    std::string outside_link_;
    std::string address_;
    std::string outside_address_;
};

}  // namespace qm_test
