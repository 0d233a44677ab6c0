/*
 * Converts parsed Redis replies into maps and lists, and throws when a reply does not have the
 * expected shape. The converters first require an array, then check element types before touching
 * their text. Strings are copied out, so the results outlive the reply.
 */
#include "replies.hpp"

#include <charconv>
#include <stdexcept>

namespace qmbench {
namespace {

// The whole text must be an unsigned decimal: "42" passes, while "1.5", "-3", an empty text and a
// value beyond 64 bits throw.
std::uint64_t parse_count(const char* text, std::size_t length)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text, text + length, value);
    if (error != std::errc{} || end != text + length) {
        throw std::runtime_error("not an unsigned count: " + std::string(text, length));
    }
    return value;
}

bool is_text(const redisReply& element)
{
    return element.type == REDIS_REPLY_STRING || element.type == REDIS_REPLY_STATUS;
}

// Hands back the same reference, so it is valid just as long as the caller's reply.
const redisReply& as_array(const redisReply& reply)
{
    if (reply.type != REDIS_REPLY_ARRAY) {
        throw std::runtime_error("reply is not an array");
    }
    return reply;
}

}  // namespace

CountsByText counts_by_text(const redisReply& reply)
{
    const auto& array = as_array(reply);
    // Members and scores alternate in one flat array, and the loop reads element i + 1; an odd
    // length would take it past the end.
    if (array.elements % 2 != 0) {
        throw std::runtime_error("member/score reply has an odd length");
    }
    CountsByText result;
    result.reserve(array.elements / 2);
    for (std::size_t i = 0; i < array.elements; i += 2) {
        const redisReply& member = *array.element[i];
        const redisReply& score = *array.element[i + 1];
        if (!is_text(member) || !is_text(score)) {
            throw std::runtime_error("member/score reply holds a non-text element");
        }
        // emplace keeps the first score if a member were repeated; the members of a sorted set are
        // unique.
        result.emplace(std::string(member.str, member.len), parse_count(score.str, score.len));
    }
    return result;
}

std::vector<std::string> texts(const redisReply& reply)
{
    const auto& array = as_array(reply);
    std::vector<std::string> result;
    result.reserve(array.elements);
    for (std::size_t i = 0; i < array.elements; ++i) {
        const redisReply& element = *array.element[i];
        if (!is_text(element)) {
            throw std::runtime_error("text list holds a non-text element");
        }
        result.emplace_back(element.str, element.len);
    }
    return result;
}

// Keeps the reply's order, which the ranking relies on to match counts to clients. Integers and
// numeric text are both accepted; a negative integer or a nil throws.
std::vector<std::uint64_t> counts(const redisReply& reply)
{
    const auto& array = as_array(reply);
    std::vector<std::uint64_t> result;
    result.reserve(array.elements);
    for (std::size_t i = 0; i < array.elements; ++i) {
        const redisReply& element = *array.element[i];
        if (element.type == REDIS_REPLY_INTEGER && element.integer >= 0) {
            result.push_back(static_cast<std::uint64_t>(element.integer));
        } else if (is_text(element)) {
            result.push_back(parse_count(element.str, element.len));
        } else {
            throw std::runtime_error("count list holds a non-count element");
        }
    }
    return result;
}

}  // namespace qmbench
