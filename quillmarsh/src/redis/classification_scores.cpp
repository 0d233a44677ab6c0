// Reading one minute's classification counts into a ClassMap.

#include "quillmarsh/redis/store_connection.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/redis/tallies.hpp"
#include "quillmarsh/util/decimal.hpp"

#include <array>
#include <optional>

namespace quillmarsh::redis {
namespace {

// The order of the HMGET fields, which is also the order of the reply's values.
constexpr std::array<Classification, 5> field_order = {
    Classification::Dynamic, Classification::Malicious, Classification::Spam,
    Classification::Static, Classification::Path};

// Decimal digits, optionally after one "+", within 64 bits; anything else (nil, empty, negative,
// fractional, too large) counts 0.
std::uint64_t count_or_zero(const Reply* value)
{
    if (value == nullptr || (value->kind != Reply::Kind::String && value->kind != Reply::Kind::Status)) {
        return 0;
    }
    return util::parse_plus_digits(value->text).value_or(0);
}

}  // namespace

boost::asio::awaitable<void> ClassMap::fetch_classification_scores(StoreConnection& connection, std::string key)
{
    Command command;
    command.reserve(1 + 1 + field_order.size());
    command.emplace_back("HMGET");
    command.push_back(std::move(key));
    for (Classification c : field_order) {
        command.emplace_back(name(c));
    }
    std::vector<Reply> values;
    try {
        values = co_await connection.raw_list(std::move(command));
    } catch (const StoreError&) {
        co_return;  // a failed read adds nothing, by design; cancellation still propagates
    }
    for (std::size_t i = 0; i < field_order.size(); ++i) {
        add(field_order[i], count_or_zero(i < values.size() ? &values[i] : nullptr));
    }
}

}  // namespace quillmarsh::redis
