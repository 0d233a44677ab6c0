#pragma once
// A private redis-server for one test: loopback TCP on a free port plus a unix socket, both in a
// temporary directory that goes away with the server. Seeds and reads data over a synchronous
// hiredis connection of its own.

#include "support/temp_dir.hpp"
#include "support/test_reply.hpp"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <sys/types.h>
#include <vector>

struct redisContext;

namespace qm_test {

struct TestRedisOptions {
    // Set as the server's requirepass; the fixture's own connection authenticates with it.
    std::string password;
    // Further "--name value" words for redis-server.
    std::vector<std::string> extra_args;
};

// One line of CLIENT LIST.
struct ClientInfo {
    std::string addr;   // "127.0.0.1:port", or "<socket path>:0" for a unix socket client
    std::string cmd;    // the last command it ran, lower case
    std::string flags;  // "N" for a plain client, "O" for a monitor, ...
    int db = 0;
};

// Lets GoogleTest print a client in a failure message.
void PrintTo(const ClientInfo& client, std::ostream* out);

class TestRedis {
public:
    // Starts the server and returns once it answers PING; throws std::runtime_error when it cannot.
    // The server is killed with the object, and also when the thread that made it ends.
    TestRedis();
    explicit TestRedis(TestRedisOptions options);
    ~TestRedis();
    TestRedis(const TestRedis&) = delete;
    TestRedis& operator=(const TestRedis&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const;       // "redis://127.0.0.1:P"
    std::string unix_url() const;  // "redis+unix://" + unix_socket_path()
    std::string unix_socket_path() const;
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Takes the server down (killed at once, as a crash or a stopped service looks to clients),
    // then brings it back on the same port and socket, empty; throws when it does not come back.
    void stop();
    void restart();

    // One command over the fixture's connection; error replies come back as Reply::Kind::Error.
    // A connection the server closed (CLIENT KILL, ...) is reopened once and the command sent again.
    Reply command(const std::vector<std::string>& args);
    void flushall();

    // The server's clients other than the fixture's own connections and monitors: those of the code
    // under test.
    std::vector<ClientInfo> other_clients();
    // Closes the server's side of the client at `addr` (CLIENT KILL ADDR); false if none had it.
    bool kill_client(const std::string& addr);

    // "127.0.0.1:<local port>" of the fixture's own connection, as CLIENT LIST and MONITOR name it,
    // and every such address it has had (it reopens after a CLIENT KILL).
    std::string own_client_address();
    const std::vector<std::string>& own_client_addresses() const { return own_addresses_; }
    const TestRedisOptions& options() const { return options_; }

private:
    void start_server();
    bool wait_until_ready();
    void connect_own();
    void stop_server();

    TestRedisOptions options_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    redisContext* context_ = nullptr;
    std::vector<std::string> own_addresses_;
};

// A loopback TCP port that nothing listens on at the moment of the call.
std::uint16_t free_loopback_port();

}  // namespace qm_test
