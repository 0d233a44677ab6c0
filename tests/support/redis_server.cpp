#include "support/redis_server.hpp"

#include <algorithm>
#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm_test {
namespace {

constexpr int start_attempts = 5;
// Applies to one start attempt, so a constructor whose attempts all time out takes about 5 x 15 =
// 75 s to throw.
constexpr auto ready_timeout = std::chrono::seconds(15);

std::string redis_server_binary()
{
    // An empty variable counts as unset. The value must be a path, since execv() does not search
    // PATH.
    const char* configured = std::getenv("QM_REDIS_SERVER");
    return configured && *configured ? configured : "/usr/bin/redis-server";
}

Reply to_test_reply(const redisReply& reply)
{
    Reply out;
    switch (reply.type) {
        case REDIS_REPLY_STRING: out.kind = Reply::Kind::String; break;
        case REDIS_REPLY_STATUS: out.kind = Reply::Kind::Status; break;
        case REDIS_REPLY_ERROR: out.kind = Reply::Kind::Error; break;
        case REDIS_REPLY_INTEGER: out.kind = Reply::Kind::Integer; break;
        case REDIS_REPLY_ARRAY: out.kind = Reply::Kind::Array; break;
        default: out.kind = Reply::Kind::Nil; break;
    }
    if (reply.str != nullptr) {
        out.text.assign(reply.str, reply.len);
    }
    out.integer = reply.integer;
    for (std::size_t i = 0; i < reply.elements; ++i) {
        out.elements.push_back(to_test_reply(*reply.element[i]));
    }
    return out;
}

std::string read_file(const std::filesystem::path& path)
{
    // A file that cannot be opened gives an empty string, so building an error message from a log
    // that was never written still works.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string local_address(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("getsockname failed on the fixture's connection");
    }
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed before returning, so the port is not reserved: another process may take it before the
// caller binds, which is why the constructor makes several attempts.
std::uint16_t free_loopback_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

TestRedis::TestRedis() : TestRedis(TestRedisOptions{}) {}

TestRedis::TestRedis(TestRedisOptions options) : options_(std::move(options))
{
    for (int attempt = 1; attempt <= start_attempts; ++attempt) {
        port_ = free_loopback_port();
        start_server();
        if (wait_until_ready()) {
            connect_own();
            return;
        }
        stop_server();  // most likely the port was taken between the probe and the bind
    }
    // The log is opened for appending, so it holds the output of all the attempts.
    throw std::runtime_error("redis-server did not start; its log:\n" + read_file(dir() / "redis.log"));
}

TestRedis::~TestRedis()
{
    if (context_ != nullptr) {
        redisFree(context_);
    }
    stop_server();
}

std::string TestRedis::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

std::string TestRedis::unix_url() const { return "redis+unix://" + unix_socket_path(); }

std::string TestRedis::unix_socket_path() const { return (dir() / "redis.sock").string(); }

// Snapshots and the append-only file are both switched off, which is why a restarted server comes
// up empty.
void TestRedis::start_server()
{
    // Everything the child needs is built before fork: after it only exec-safe calls remain.
    std::vector<std::string> words = {redis_server_binary(),
                                      "--save",
                                      "",
                                      "--appendonly",
                                      "no",
                                      "--dir",
                                      dir().string(),
                                      "--bind",
                                      "127.0.0.1",
                                      "--port",
                                      std::to_string(port_),
                                      "--unixsocket",
                                      unix_socket_path(),
                                      "--unixsocketperm",
                                      "700"};
    if (!options_.password.empty()) {
        words.insert(words.end(), {"--requirepass", options_.password});
    }
    words.insert(words.end(), options_.extra_args.begin(), options_.extra_args.end());
    // These pointers refer into words, which must not change from here until execv().
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string log_path = (dir() / "redis.log").string();

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // Only the child enters this block, and it must not leave it: execv() replaces the process, or
    // _exit(127) ends it without running the test's exit handlers. The parent then sees that exit
    // in wait_until_ready().
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves no server behind
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::close_range(3, ~0U, 0);  // the test's own sockets (a held port, say) stay out of the child
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

// Probes the unix socket rather than the port, because another program holding the port could
// answer there, while the socket lies in this fixture's own directory. A socket file left behind
// by a killed server refuses connections and so counts as not ready.
bool TestRedis::wait_until_ready()
{
    const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped here, so its pid may be reused; forgetting it keeps
            // stop_server() from signalling a stranger.
            pid_ = -1;
            return false;
        }
        redisContext* probe = redisConnectUnix(unix_socket_path().c_str());
        if (probe != nullptr && probe->err == 0) {
            auto* reply = static_cast<redisReply*>(redisCommand(probe, "PING"));
            // Any answer, NOAUTH included, means the server is serving.
            const bool answered = reply != nullptr;
            if (reply != nullptr) {
                freeReplyObject(reply);
            }
            redisFree(probe);
            if (answered) {
                return true;
            }
        } else if (probe != nullptr) {
            redisFree(probe);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On a timeout the child is still running and pid_ still set, so stop_server() has work left
    // to do.
    return false;
}

void TestRedis::connect_own()
{
    if (context_ != nullptr) {
        redisFree(context_);
        context_ = nullptr;
    }
    timeval timeout{5, 0};
    context_ = redisConnectWithTimeout("127.0.0.1", port_, timeout);
    if (context_ == nullptr || context_->err != 0) {
        std::string why = context_ != nullptr ? context_->errstr : "out of memory";
        throw std::runtime_error("cannot connect to the test redis-server: " + why);
    }
    redisSetTimeout(context_, timeout);
    own_addresses_.push_back(local_address(context_->fd));
    if (!options_.password.empty()) {
        Reply auth = command({"AUTH", options_.password});
        if (is_error(auth)) {
            throw std::runtime_error("AUTH of the fixture failed: " + auth.text);
        }
    }
}

void TestRedis::stop()
{
    if (context_ != nullptr) {
        redisFree(context_);
        context_ = nullptr;
    }
    stop_server();
}

// Makes a single attempt, unlike the constructor, because clients expect the server back on the
// same port_.
void TestRedis::restart()
{
    stop();
    start_server();
    if (!wait_until_ready()) {
        throw std::runtime_error("redis-server did not come back; its log:\n" + read_file(dir() / "redis.log"));
    }
    connect_own();
}

// Does nothing without a child. The guard matters, since kill() with -1 would signal every process
// the user may signal. Waiting for the exit reaps the child and frees its port and socket before a
// new start.
void TestRedis::stop_server()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

Reply TestRedis::command(const std::vector<std::string>& args)
{
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (context_ == nullptr || context_->err != 0) {
            connect_own();
        }
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
        if (reply != nullptr) {
            Reply result = to_test_reply(*reply);
            freeReplyObject(reply);
            return result;
        }
    }
    throw std::runtime_error(std::string("test redis command failed: ") + context_->errstr);
}

void TestRedis::flushall()
{
    Reply reply = command({"FLUSHALL"});
    if (is_error(reply)) {
        throw std::runtime_error("FLUSHALL failed: " + reply.text);
    }
}

std::vector<ClientInfo> TestRedis::other_clients()
{
    own_client_address();  // reconnects when the connection was lost, so that it is known below
    const Reply list = command({"CLIENT", "LIST"});
    if (list.kind != Reply::Kind::String) {
        throw std::runtime_error("CLIENT LIST failed: " + list.text);
    }
    std::vector<ClientInfo> clients;
    std::istringstream lines(list.text);
    for (std::string line; std::getline(lines, line);) {
        ClientInfo client;
        std::istringstream fields(line);
        for (std::string field; fields >> field;) {
            const auto equals = field.find('=');
            const std::string name = field.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
            if (name == "addr") {
                client.addr = value;
            } else if (name == "cmd") {
                client.cmd = value;
            } else if (name == "flags") {
                client.flags = value;
            } else if (name == "db") {
                client.db = std::stoi(value);
            }
        }
        const bool own = std::find(own_addresses_.begin(), own_addresses_.end(), client.addr) != own_addresses_.end();
        const bool monitor = client.flags.find('O') != std::string::npos;
        if (!client.addr.empty() && !own && !monitor) {
            clients.push_back(std::move(client));
        }
    }
    return clients;
}

void PrintTo(const ClientInfo& client, std::ostream* out)
{
    *out << "addr=" << client.addr << " cmd=" << client.cmd << " flags=" << client.flags << " db=" << client.db;
}

bool TestRedis::kill_client(const std::string& addr) { return !is_error(command({"CLIENT", "KILL", addr})); }

// Each successful connect_own() appends an address, so back() is valid here and belongs to the
// newest connection.
std::string TestRedis::own_client_address()
{
    if (context_ == nullptr || context_->err != 0) {
        connect_own();
    }
    return own_addresses_.back();
}

}  // namespace qm_test
