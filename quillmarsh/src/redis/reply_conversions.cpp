/*
 * Turns a parsed Redis reply into the plain containers and counts that queries return. Each
 * conversion first checks the reply's kind, then its elements, and throws StoreError at the first
 * mismatch. Texts are moved out of the reply rather than copied, which is why most conversions
 * take it by value. The three member and score conversions share take_member_counts and differ in
 * how they store a pair.
 */
#include "reply_conversions.hpp"

#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/util/decimal.hpp"
#include "quillmarsh/util/utf8.hpp"

#include <optional>
#include <string_view>

namespace quillmarsh::redis {
namespace {

std::string_view kind_name(Reply::Kind kind)
{
    switch (kind) {
        case Reply::Kind::String: return "a bulk string";
        case Reply::Kind::Status: return "a status";
        case Reply::Kind::Error: return "an error";
        case Reply::Kind::Integer: return "an integer";
        case Reply::Kind::Nil: return "nil";
        case Reply::Kind::Array: return "an array";
    }
    // Reached only for a value outside the kinds listed above.
    return "an unknown reply";
}

[[noreturn]] void wrong_shape(std::string_view expected, const Reply& got)
{
    throw StoreError("expected " + std::string(expected) + " from Redis, got " + std::string(kind_name(got.kind)));
}

void require_array(const Reply& reply, std::string_view expected)
{
    if (reply.kind != Reply::Kind::Array) {
        wrong_shape(expected, reply);
    }
}

// Status replies count as text too, so callers need not care which of the two forms the server
// chose.
bool is_text(const Reply& reply) { return reply.kind == Reply::Kind::String || reply.kind == Reply::Kind::Status; }

std::string take_utf8_text(Reply& element, std::string_view expected)
{
    if (!is_text(element)) {
        wrong_shape(expected, element);
    }
    // Checked before the move, so a text that is refused stays in the element.
    if (!util::is_valid_utf8(element.text)) {
        throw StoreError("a text in the Redis reply is not valid UTF-8");
    }
    return std::move(element.text);
}

// Hands each member (moved out of the reply) and its score to `take`, in the reply's order. A reply
// that is not all member and score pairs throws part way, after what was already taken.
template <typename Take>
void take_member_counts(Reply& reply, Take take)
{
    constexpr std::string_view expected = "member and score pairs";
    require_array(reply, expected);
    // Checked before the loop, which reads elements[i + 1] without a bound check of its own.
    if (reply.elements.size() % 2 != 0) {
        throw StoreError("a Redis member and score reply has an odd number of elements");
    }
    // Members sit at even positions and scores right after them: in [a, 3, b, 5], i = 0 reads a
    // with 3 and i = 2 reads b with 5.
    for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
        std::string member = take_utf8_text(reply.elements[i], expected);
        const Reply& score = reply.elements[i + 1];
        // A score is accepted only as text; an Integer reply yields no count here and is refused,
        // unlike in to_counts.
        const std::optional<std::uint64_t> count = is_text(score) ? util::parse_digits(score.text) : std::nullopt;
        if (!count) {
            throw StoreError("the score of a Redis member is not an unsigned integer"
                             + (is_text(score) ? ": " + score.text : std::string()));
        }
        take(std::move(member), *count);
    }
}

}  // namespace

std::vector<std::string> to_texts(Reply reply)
{
    constexpr std::string_view expected = "a list of texts";
    require_array(reply, expected);
    std::vector<std::string> texts;
    // The size is known, so the vector does not reallocate while texts are moved in.
    texts.reserve(reply.elements.size());
    for (Reply& element : reply.elements) {
        texts.push_back(take_utf8_text(element, expected));
    }
    return texts;
}

CountsByText to_counts_by_text(Reply reply)
{
    CountsByText counts;
    counts.reserve(reply.elements.size() / 2);
    // emplace keeps an existing entry, so if a member came twice its first score would stand.
    take_member_counts(reply,
                       [&](std::string member, std::uint64_t count) { counts.emplace(std::move(member), count); });
    return counts;
}

CountsList to_counts_list(Reply reply)
{
    CountsList counts;
    counts.reserve(reply.elements.size() / 2);
    // Pairs are appended as they come, so order is kept and a repeated member gives two entries.
    take_member_counts(reply,
                       [&](std::string member, std::uint64_t count) { counts.emplace_back(std::move(member), count); });
    return counts;
}

void add_counts_by_text(Reply reply, CountsByText& into)
{
    // A member not yet in the map starts at 0: with a = 2 already there, a reply of [a, 3, b, 5]
    // leaves a = 5 and b = 5. Calling this for several replies thus sums them.
    take_member_counts(reply, [&](std::string member, std::uint64_t count) { into[std::move(member)] += count; });
}

std::vector<Reply> to_raw_list(Reply reply)
{
    require_array(reply, "a list");
    // The elements are passed on unchecked, so their kinds are left to the caller.
    return std::move(reply.elements);
}

std::vector<std::uint64_t> to_counts(Reply reply)
{
    constexpr std::string_view expected = "a list of counts";
    require_array(reply, expected);
    std::vector<std::uint64_t> counts;
    counts.reserve(reply.elements.size());
    for (const Reply& element : reply.elements) {
        std::optional<std::uint64_t> count;
        // Counts may come as integers or as digits in a text, and one list may mix both. A
        // negative integer, a nil or a nested array leaves count empty and is refused below.
        if (element.kind == Reply::Kind::Integer && element.integer >= 0) {
            count = static_cast<std::uint64_t>(element.integer);
        } else if (is_text(element)) {
            count = util::parse_digits(element.text);
        }
        if (!count) {
            throw StoreError("an element of a Redis list of counts is not an unsigned integer");
        }
        counts.push_back(*count);
    }
    return counts;
}

std::uint64_t to_integer(const Reply& reply)
{
    if (reply.kind != Reply::Kind::Integer) {
        wrong_shape("an integer", reply);
    }
    // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
    if (reply.integer < 0) {
        throw StoreError("Redis answered the negative integer " + std::to_string(reply.integer)
                         + " where a count was expected");
    }
    return static_cast<std::uint64_t>(reply.integer);
}

}  // namespace quillmarsh::redis
