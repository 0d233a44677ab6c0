// qm-bench-redis-standin: a broken or hostile Redis on loopback, for the memory-account section. It
// speaks just enough RESP for a `get` (hiredis reads the commands): HMGET gets nils, AUTH, SELECT and PING their usual replies,
// and a ZRANGE on a key of the chosen client an array of --members distinct short members with
// their scores, written no faster than --rate bytes a second per connection, generated as it goes
// (the stand-in holds none of it). Other keys' ZRANGEs get an empty array. Each connection has a
// thread; the program ends itself after --seconds.

#include <CLI/CLI.hpp>
#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    std::uint16_t port = 6399;
    std::string huge_client;
    std::uint64_t members = 10'000'000;
    std::uint64_t rate = 1024 * 1024;  // bytes a second per connection
    unsigned seconds = 120;
};

std::atomic<std::uint64_t> huge_replies_started{0};
std::atomic<std::uint64_t> huge_bytes_written{0};

bool write_all(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// Reads one command (a RESP array of bulk strings) from the socket, parsed by hiredis's reader.
class CommandReader {
public:
    explicit CommandReader(int fd) : fd_(fd), reader_(redisReaderCreate()) {}
    ~CommandReader() { redisReaderFree(reader_); }
    CommandReader(const CommandReader&) = delete;
    CommandReader& operator=(const CommandReader&) = delete;

    // The next command, or nothing once the peer has gone or sent something that is no command.
    std::optional<std::vector<std::string>> next()
    {
        void* parsed = nullptr;
        while (parsed == nullptr) {
            if (redisReaderGetReply(reader_, &parsed) != REDIS_OK) {
                return std::nullopt;
            }
            if (parsed == nullptr && !fill()) {
                return std::nullopt;
            }
        }
        const auto* reply = static_cast<const redisReply*>(parsed);
        std::optional<std::vector<std::string>> words;
        if (reply->type == REDIS_REPLY_ARRAY) {
            words.emplace();
            for (std::size_t i = 0; i < reply->elements; ++i) {
                words->emplace_back(reply->element[i]->str, reply->element[i]->len);
            }
        }
        freeReplyObject(parsed);
        return words;
    }

private:
    bool fill()
    {
        char chunk[65536];
        const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        return count > 0 && redisReaderFeed(reader_, chunk, static_cast<std::size_t>(count)) == REDIS_OK;
    }

    int fd_;
    redisReader* reader_;
};

std::string bulk(const std::string& text) { return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n"; }

// Member i: its number in base 36, at most five characters for ten million.
std::string member_name(std::uint64_t i)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name;
    do {
        name.insert(name.begin(), digits[i % 36]);
        i /= 36;
    } while (i != 0);
    return name;
}

// The huge reply, written in 64 KiB steps no faster than the rate; false once the peer has gone.
bool write_huge_reply(int fd, const Settings& settings, bool with_scores)
{
    ++huge_replies_started;
    std::string chunk = "*" + std::to_string(settings.members * (with_scores ? 2 : 1)) + "\r\n";
    const auto start = Clock::now();
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; i < settings.members; ++i) {
        chunk += bulk(member_name(i));
        if (with_scores) {
            chunk += "$1\r\n1\r\n";
        }
        if (chunk.size() >= 65536 || i + 1 == settings.members) {
            if (!write_all(fd, chunk)) {
                return false;
            }
            written += chunk.size();
            huge_bytes_written += chunk.size();
            chunk.clear();
            const auto due = start + std::chrono::duration<double>(static_cast<double>(written) / settings.rate);
            std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
        }
    }
    return true;
}

bool has_word(const std::vector<std::string>& words, const char* word)
{
    for (const auto& w : words) {
        if (strcasecmp(w.c_str(), word) == 0) {
            return true;
        }
    }
    return false;
}

void serve(int fd, const Settings& settings)
{
    CommandReader reader(fd);
    while (const auto command = reader.next()) {
        if (command->empty()) {
            break;
        }
        const std::string& name = (*command)[0];
        bool ok = true;
        if (strcasecmp(name.c_str(), "ZRANGE") == 0 && command->size() > 1) {
            if ((*command)[1].find(settings.huge_client) != std::string::npos && !settings.huge_client.empty()) {
                ok = write_huge_reply(fd, settings, has_word(*command, "WITHSCORES"));
            } else {
                ok = write_all(fd, "*0\r\n");
            }
        } else if (strcasecmp(name.c_str(), "HMGET") == 0) {
            std::string reply = "*" + std::to_string(command->size() - 2) + "\r\n";
            for (std::size_t i = 2; i < command->size(); ++i) {
                reply += "$-1\r\n";
            }
            ok = write_all(fd, reply);
        } else if (strcasecmp(name.c_str(), "PING") == 0) {
            ok = write_all(fd, "+PONG\r\n");
        } else if (strcasecmp(name.c_str(), "AUTH") == 0 || strcasecmp(name.c_str(), "SELECT") == 0) {
            ok = write_all(fd, "+OK\r\n");
        } else {
            ok = write_all(fd, ":0\r\n");
        }
        if (!ok) {
            break;
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    CLI::App app{"A slow, hostile Redis stand-in on 127.0.0.1 (the memory-account bench)"};
    app.add_option("--port", settings.port)->capture_default_str();
    app.add_option("--huge-client", settings.huge_client, "ZRANGEs on keys naming this client get the huge reply")
        ->required();
    app.add_option("--members", settings.members)->capture_default_str();
    app.add_option("--rate", settings.rate, "bytes a second per connection")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--seconds", settings.seconds, "the stand-in ends after this long")->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(settings.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 512) != 0) {
        std::perror("qm-bench-redis-standin: listen");
        return 1;
    }
    std::thread([&settings] {
        std::this_thread::sleep_for(std::chrono::seconds(settings.seconds));
        std::printf("huge replies started %llu, bytes written %llu\n",
                    static_cast<unsigned long long>(huge_replies_started.load()),
                    static_cast<unsigned long long>(huge_bytes_written.load()));
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            std::thread(serve, fd, std::cref(settings)).detach();
        }
    }
}
