#pragma once
// The fixture's synchronous Redis connection gives its replies as the store library's own Reply;
// these are the questions tests ask of one.

#include "quillmarsh/redis/reply.hpp"

#include <iosfwd>
#include <string>
#include <vector>

namespace qm_test {

using quillmarsh::redis::Reply;

inline bool is_error(const Reply& reply) { return reply.kind == Reply::Kind::Error; }
inline bool is_nil(const Reply& reply) { return reply.kind == Reply::Kind::Nil; }
// The texts of an array's elements (nil elements give ""); throws for a reply that is no array.
std::vector<std::string> texts(const Reply& reply);

}  // namespace qm_test

namespace quillmarsh::redis {

// Lets GoogleTest print a reply in a failure message.
void PrintTo(const Reply& reply, std::ostream* out);

}  // namespace quillmarsh::redis
