/*
 * Adds replies to a ClassMap by position: value i belongs to classification_field_order[i], so the
 * request must name its fields in that order.
 */
#include "quillmarsh/redis/classification_values.hpp"

#include "quillmarsh/util/decimal.hpp"

namespace quillmarsh::redis {
namespace {

// Nil, empty, negative, fractional and too large all count 0.
std::uint64_t count_or_zero(const Reply* value)
{
    if (value == nullptr || (value->kind != Reply::Kind::String && value->kind != Reply::Kind::Status)) {
        return 0;
    }
    return util::parse_plus_digits(value->text).value_or(0);
}

}  // namespace

void add_classification_values(ClassMap& tally, const std::vector<Reply>& values)
{
    for (std::size_t i = 0; i < classification_field_order.size(); ++i) {
        // A list that is too short passes null and adds 0 for the missing fields; surplus values
        // are ignored.
        tally.add(classification_field_order[i], count_or_zero(i < values.size() ? &values[i] : nullptr));
    }
}

}  // namespace quillmarsh::redis
