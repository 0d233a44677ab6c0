#pragma once
// The shapes the queries read replies as. Each throws StoreError for a reply of another shape; the
// error reply itself is turned into a StoreError before these are reached.

#include "quillmarsh/redis/reply.hpp"
#include "quillmarsh/redis/store_connection.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmarsh::redis {

std::vector<std::string> to_texts(Reply reply);
CountsByText to_counts_by_text(Reply reply);
CountsList to_counts_list(Reply reply);  // in the store's order
// Adds each member's score to `into`; a reply of another shape throws with `into` partly added to.
void add_counts_by_text(Reply reply, CountsByText& into);
std::vector<Reply> to_raw_list(Reply reply);
std::vector<std::uint64_t> to_counts(Reply reply);
std::uint64_t to_integer(const Reply& reply);

}  // namespace quillmarsh::redis
