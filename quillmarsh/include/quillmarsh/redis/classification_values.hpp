#pragma once
// A minute's classification counts as the store keeps them: five fields of a hash, read in one
// command whose values are added to a ClassMap. Pure, so it is tested and fuzzed without a server.

#include "quillmarsh/redis/reply.hpp"
#include "quillmarsh/redis/tallies.hpp"

#include <array>
#include <vector>

namespace quillmarsh::redis {

// The order of the fields asked for, which is also the order of the reply's values.
inline constexpr std::array<Classification, 5> classification_field_order = {
    Classification::Dynamic, Classification::Malicious, Classification::Spam, Classification::Static,
    Classification::Path};

// Adds one count per class in field order, so all five classes are present afterwards. A value
// that is missing, not a text, or not decimal digits (optionally after one "+") within 64 bits
// counts 0.
void add_classification_values(ClassMap& tally, const std::vector<Reply>& values);

}  // namespace quillmarsh::redis
