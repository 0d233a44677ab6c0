/*
 * Sends Redis commands over one blocking hiredis connection and converts the replies to C++
 * containers. Both the single and the pipelined path end in the same check, which takes ownership
 * of the raw reply and throws on an I/O failure or an error reply. The converters then verify the
 * reply's shape before reading it and copy the text out, so their results outlive the reply.
 * Replies arrive in the order the commands were sent, so appended commands must have their replies
 * taken before a single command is issued.
 */
#include "redis_link.hpp"

#include <charconv>
#include <stdexcept>

namespace qmbench {
namespace {

// The whole text must be a number that fits 64 bits: an empty text, -1, 3.5 and 12abc all throw,
// the last two because parsing stops before the end.
std::uint64_t parse_count(const char* text, std::size_t length)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text, text + length, value);
    if (error != std::errc{} || end != text + length) {
        throw std::runtime_error("not an unsigned count: " + std::string(text, length));
    }
    return value;
}

// Only these types are read through str and len here; a nil or an integer has no text to read.
bool is_text(const redisReply& element)
{
    return element.type == REDIS_REPLY_STRING || element.type == REDIS_REPLY_STATUS;
}

const redisReply& as_array(const redisReply& reply)
{
    if (reply.type != REDIS_REPLY_ARRAY) {
        throw std::runtime_error("reply is not an array");
    }
    return reply;
}

ReplyPtr checked(redisContext* context, void* raw)
{
    // hiredis reports an I/O failure as a null reply and keeps the reason in the context.
    if (raw == nullptr) {
        throw std::runtime_error(std::string("redis I/O failed: ") + context->errstr);
    }
    // Owned before the type is checked, so the throw below also frees the reply.
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) {
        throw std::runtime_error("redis error: " + std::string(reply->str, reply->len));
    }
    return reply;
}

// The pointers borrow from args, which must stay alive and unchanged while they are used. Passing
// lengths beside them lets an argument hold spaces or zero bytes.
std::vector<const char*> argv_of(const std::vector<std::string>& args, std::vector<std::size_t>& lengths)
{
    std::vector<const char*> argv;
    argv.reserve(args.size());
    lengths.clear();
    lengths.reserve(args.size());
    for (const auto& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    return argv;
}

}  // namespace

RedisLink::RedisLink(const RedisEndpoint& endpoint) : context_(redisConnect(endpoint.host.c_str(), endpoint.port))
{
    if (context_ == nullptr || context_->err != 0) {
        // The reason is copied before the context that holds it is freed. Freeing has to happen
        // here, because a destructor does not run for an object whose constructor throws.
        const std::string reason = context_ != nullptr ? context_->errstr : "out of memory";
        redisFree(context_);
        throw std::runtime_error("cannot connect to redis: " + reason);
    }
}

RedisLink::~RedisLink() { redisFree(context_); }

ReplyPtr RedisLink::command(const std::vector<std::string>& args)
{
    std::vector<std::size_t> lengths;
    auto argv = argv_of(args, lengths);
    return checked(context_, redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
}

// hiredis formats the command into its own output buffer, so the argument arrays may go when this
// returns. Sending happens later, when take_reply needs a reply.
void RedisLink::append(const std::vector<std::string>& args)
{
    std::vector<std::size_t> lengths;
    auto argv = argv_of(args, lengths);
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
        throw std::runtime_error(std::string("redis append failed: ") + context_->errstr);
    }
}

ReplyPtr RedisLink::take_reply()
{
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK) {
        // Makes a failed read look like the null result of a direct command, so that checked
        // reports both in the same way.
        raw = nullptr;
    }
    return checked(context_, raw);
}

CountsByText counts_by_text(const redisReply& reply)
{
    const auto& array = as_array(reply);
    // Pairs come flattened, so two members make four elements; an odd count would send the loop
    // past the end.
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
        // If a member occurs twice, emplace keeps the first score.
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

// Accepts counts as integers or as decimal text, even mixed in one array, and keeps their order. A
// negative integer or a nil throws instead of becoming a zero.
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
