/*
 * Builds small private networks by running the ip, unshare and nsenter tools as child processes. A
 * sleeping child keeps each new namespace in existence, and its process id is the handle by which
 * the link is attached and later commands enter. Setup runs in a fixed order: wait for the child's
 * namespace, create the veth pair, then give each end an address and bring it up.
 */
#include "network_namespace.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <stdexcept>
#include <thread>

namespace qm_test {
namespace {

void run(const std::vector<std::string>& argv)
{
    const auto result = qm_test::run_child(argv);
    if (result.exit_status != 0) {
        std::string command;
        for (const auto& word : argv) {
            command += word + " ";
        }
        throw std::runtime_error(command + "failed (" + std::to_string(result.exit_status) + "): " + result.err);
    }
}

std::string namespace_of(const std::string& pid)
{
    std::error_code ignored;
    // The link's text identifies the namespace, so equal texts mean a shared one. An error, such
    // as a process that has gone, gives an empty string instead of an exception.
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ignored).string();
}

// Returns once the holder runs in a namespace other than ours (unshare has done its work).
void wait_for_own_namespace(qm_test::ChildProcess& holder)
{
    // The child begins in the test's namespace and leaves it a moment later. Creating the link
    // before that would put both ends on the test's side.
    const auto ours = namespace_of("self");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (holder.running() && std::chrono::steady_clock::now() < deadline) {
        const auto theirs = namespace_of(std::to_string(holder.pid()));
        if (!theirs.empty() && theirs != ours) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the namespace holder did not leave the test's network namespace: " + holder.err());
}

}  // namespace

std::optional<std::string> enter_private_network()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
    }
    run({"/usr/sbin/ip", "link", "set", "lo", "up"});
    return std::nullopt;
}

NetworkNamespace::NetworkNamespace(int subnet)
    : holder_({"/usr/bin/unshare", "--net", "/bin/sleep", "infinity"}),
      outside_link_("qmlink" + std::to_string(subnet)), address_("10.201." + std::to_string(subnet) + ".2"),
      outside_address_("10.201." + std::to_string(subnet) + ".1")
{
    wait_for_own_namespace(holder_);
    run({"/usr/sbin/ip", "link", "add", outside_link_, "type", "veth", "peer", "name", "eth0", "netns",
         std::to_string(holder_.pid())});
    run({"/usr/sbin/ip", "address", "add", outside_address_ + "/24", "dev", outside_link_});
    run({"/usr/sbin/ip", "link", "set", outside_link_, "up"});
    run(inside({"/usr/sbin/ip", "address", "add", address_ + "/24", "dev", "eth0"}));
    run(inside({"/usr/sbin/ip", "link", "set", "eth0", "up"}));
    run(inside({"/usr/sbin/ip", "link", "set", "lo", "up"}));
}

// This calls run_child directly because run() throws on a failing command, which a destructor must
// not do.
NetworkNamespace::~NetworkNamespace() { qm_test::run_child({"/usr/sbin/ip", "link", "delete", outside_link_}); }

std::vector<std::string> NetworkNamespace::inside(std::vector<std::string> argv) const
{
    // The "--" ends nsenter's own options, so flags in `argv` reach the program.
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(holder_.pid()) + "/ns/net", "--"});
    return argv;
}

}  // namespace qm_test
