#include "query_store.hpp"

#include "quillmarsh/util/args.hpp"

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace qm_test {

void set_local_zone(const char* tz)
{
    ::setenv("TZ", tz, 1);
    ::tzset();
}

std::chrono::system_clock::time_point utc(std::string_view text)
{
    std::tm parts{};
    std::istringstream in{std::string(text)};
    in >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) {
        throw std::invalid_argument("not a UTC time: " + std::string(text));
    }
    // timegm reads the fields as UTC; mktime would apply the zone that set_local_zone put in TZ.
    return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

quillmarsh::api::queries::ClientStats stats_at(std::chrono::system_clock::time_point instant,
                                               std::size_t redis_connections)
{
    return quillmarsh::api::queries::ClientStats([instant] { return instant; }, redis_connections);
}

namespace {

// Member order matters: config is built from redis.url(), so redis must be declared, and thus
// started, first.
struct SharedStore {
    TestRedis redis;
    ConfigFile config = ConfigFile::for_store(redis.url());
    SharedStore() { quillmarsh::util::set_command_line({"quillmarsh-api-server", "-c", config.path_string()}); }
};

}  // namespace

TestRedis& shared_store()
{
    // Lives until the process ends: the configuration that points at it is built only once.
    static SharedStore store;
    return store.redis;
}

void StoreTest::SetUp()
{
    set_local_zone(central_european_tz);
    redis().flushall();
}

void StoreTest::zadd(const std::string& key, const std::string& score, const std::string& member)
{
    ASSERT_FALSE(is_error(redis().command({"ZADD", key, score, member})));
}

void StoreTest::hset(const std::string& key, const std::string& field, const std::string& value)
{
    ASSERT_FALSE(is_error(redis().command({"HSET", key, field, value})));
}

std::string failure_message(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "answered";
}

Commands sent_commands(Monitor& monitor)
{
    Commands commands;
    for (auto& command : monitor.take()) {
        // Redis reports a command run from within a script with "lua" in place of the client's
        // address.
        if (command.client != "lua") {
            commands.push_back(std::move(command.args));
        }
    }
    return commands;
}

}  // namespace qm_test
