/*
 * Records the commands a Redis server processes by reading its MONITOR stream on a thread of its
 * own. The constructor connects, authenticates and switches to MONITOR before read_loop() starts;
 * from then on that thread alone reads the connection. It decodes each line with
 * parse_monitor_line() and files it under mutex_, either in seen_ or, for the markers that take()
 * sends through the fixture, in markers_seen_. take() and wait_for() sleep on arrived_ until what
 * they look for is there, and both pass over the fixture's own commands.
 */
#include "support/redis_monitor.hpp"

#include "support/redis_server.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <sys/socket.h>

namespace qm_test {
namespace {

constexpr std::string_view marker_prefix = "qm-monitor-marker-";

// Gives -1 for a character that is no hexadecimal digit; 'b' and 'B' both give 11.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Reads one quoted argument at `pos` (on its opening quote), undoing the server's escapes.
std::optional<std::string> read_quoted(std::string_view line, std::size_t& pos)
{
    // On success `pos` ends just past the closing quote, where the caller goes on. A line that
    // ends inside the quotes gives nothing.
    std::string out;
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') {
            return out;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (pos >= line.size()) {
            return std::nullopt;
        }
        char escaped = line[pos++];
        switch (escaped) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'x': {
                if (pos + 2 > line.size() || hex_value(line[pos]) < 0 || hex_value(line[pos + 1]) < 0) {
                    return std::nullopt;
                }
                // Both digits were checked above, so neither is -1 here. \x1f becomes 1 * 16 + 15
                // = 31.
                out.push_back(static_cast<char>(hex_value(line[pos]) * 16 + hex_value(line[pos + 1])));
                pos += 2;
                break;
            }
            default: out.push_back(escaped); break;  // \" and \\ stand for themselves
        }
    }
    return std::nullopt;
}

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<MonitoredCommand> parse_monitor_line(std::string_view line)
{
    const std::size_t open = line.find(" [");
    // The blank is part of the search so that the inner bracket of an IPv6 client such as
    // [::1]:5000 is not taken for the end.
    const std::size_t close = line.find("] ", open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view inside = line.substr(open + 2, close - open - 2);
    const std::size_t space = inside.find(' ');
    if (space == std::string_view::npos || space == 0) {
        return std::nullopt;
    }
    MonitoredCommand command;
    for (char c : inside.substr(0, space)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        command.db = command.db * 10 + (c - '0');
    }
    command.client = std::string(inside.substr(space + 1));
    // Starts on the blank behind the bracket; the loop skips blanks and accepts nothing but quoted
    // arguments between them.
    std::size_t pos = close + 1;
    while (pos < line.size()) {
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        if (line[pos] != '"') {
            return std::nullopt;
        }
        auto arg = read_quoted(line, pos);
        if (!arg) {
            return std::nullopt;
        }
        command.args.push_back(std::move(*arg));
    }
    return command;
}

Monitor::Monitor(TestRedis& redis) : redis_(redis)
{
    context_ = redisConnectUnix(redis_.unix_socket_path().c_str());
    if (context_ == nullptr || context_->err != 0) {
        std::string why = context_ != nullptr ? context_->errstr : "out of memory";
        if (context_ != nullptr) {
            redisFree(context_);
        }
        throw std::runtime_error("monitor cannot connect: " + why);
    }
    // Takes over the reply and frees it in either case. On failure it frees the context too,
    // because the destructor does not run when the constructor throws.
    auto expect_ok = [this](redisReply* reply, const char* what) {
        const bool ok = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
        if (reply != nullptr) {
            freeReplyObject(reply);
        }
        if (!ok) {
            redisFree(context_);
            throw std::runtime_error(std::string("monitor: ") + what + " failed");
        }
    };
    const std::string& password = redis_.options().password;
    if (!password.empty()) {
        // %b takes a pointer and a length, so a password with blanks or null bytes arrives as one
        // argument.
        expect_ok(static_cast<redisReply*>(redisCommand(context_, "AUTH %b", password.data(), password.size())),
                  "AUTH");
    }
    expect_ok(static_cast<redisReply*>(redisCommand(context_, "MONITOR")), "MONITOR");
    // Started only after the answer to MONITOR has been read, so that two threads do not read from
    // the context at once.
    reader_ = std::thread([this] { read_loop(); });
}

Monitor::~Monitor()
{
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    ::shutdown(context_->fd, SHUT_RDWR);  // wakes the reader out of its blocking read
    // The reader uses context_ until it returns, so it must be joined before the context is freed.
    reader_.join();
    redisFree(context_);
}

void Monitor::read_loop()
{
    for (;;) {
        void* raw = nullptr;
        // An error here, including the one caused by the destructor's shutdown, ends the loop.
        if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
            break;
        }
        auto* reply = static_cast<redisReply*>(raw);
        std::optional<MonitoredCommand> command;
        if (reply->type == REDIS_REPLY_STATUS) {
            command = parse_monitor_line(std::string_view(reply->str, reply->len));
        }
        freeReplyObject(reply);
        if (!command) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // Markers are kept out of seen_, so they do not turn up among the commands that take()
        // returns.
        if (command->args.size() == 2 && same_name(command->args[0], "ECHO")
            && command->args[1].starts_with(marker_prefix)) {
            markers_seen_.push_back(command->args[1]);
        } else {
            seen_.push_back(std::move(*command));
        }
        arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Lets a waiting take() give up at once when the connection is lost, and not only after its
    // ten seconds.
    finished_ = true;
    arrived_.notify_all();
}

bool Monitor::is_fixture(const MonitoredCommand& command) const
{
    const auto& own = redis_.own_client_addresses();
    return std::find(own.begin(), own.end(), command.client) != own.end();
}

std::vector<MonitoredCommand> Monitor::take()
{
    // MONITOR reports commands in the order the server processes them, so once the marker has come
    // back, everything before it has been filed too. The counter makes each marker of this monitor
    // different, so an earlier one cannot end the wait.
    const std::string marker = std::string(marker_prefix) + std::to_string(next_marker_++);
    redis_.command({"ECHO", marker});
    std::unique_lock lock(mutex_);
    const bool marked = arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
        return finished_ || std::find(markers_seen_.begin(), markers_seen_.end(), marker) != markers_seen_.end();
    });
    // The wait also ends when the reader has finished, so the marker is looked for once more: a
    // lost connection throws and does not pass for a complete list.
    if (!marked || std::find(markers_seen_.begin(), markers_seen_.end(), marker) == markers_seen_.end()) {
        throw std::runtime_error("the monitor did not see its marker");
    }
    std::vector<MonitoredCommand> result;
    for (auto& command : seen_) {
        if (!is_fixture(command)) {
            result.push_back(std::move(command));
        }
    }
    // Drops the fixture's commands as well, which the loop above left behind. Commands that
    // arrived after the marker but before the lock was taken have been returned with the rest.
    seen_.clear();
    return result;
}

std::vector<std::vector<std::string>> Monitor::take_args()
{
    std::vector<std::vector<std::string>> result;
    for (auto& command : take()) {
        result.push_back(std::move(command.args));
    }
    return result;
}

bool Monitor::wait_for(std::string_view name, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // Looks through all of seen_, so a command that arrived before this call counts at once.
    // Nothing is removed: the next take() still returns it.
    return arrived_.wait_for(lock, timeout, [&] {
        return std::any_of(seen_.begin(), seen_.end(), [&](const MonitoredCommand& command) {
            return !command.args.empty() && same_name(command.args[0], name) && !is_fixture(command);
        });
    });
}

}  // namespace qm_test
