#include "reply_reader.hpp"

#include "quillmarsh/redis/store_error.hpp"

#include <hiredis/read.h>

#include <algorithm>
#include <new>

namespace quillmarsh::redis {
namespace {

// hiredis calls these as it parses. A nested element is appended to its parent's elements as it
// arrives (hiredis builds them in order, and finishes each before the next starts, so only
// finished siblings ever move); only the root is allocated on its own. No exception may cross
// into hiredis: a failed allocation returns nullptr, which hiredis reports.

// An array's declared length is the peer's word, up to 2^31: room is reserved for at most this
// many elements up front, and the rest grows with the elements that actually arrive, so memory
// follows the bytes received rather than a 15-byte header.
constexpr std::size_t max_reserved_elements = 1024;

Reply* place(const redisReadTask* task, Reply::Kind kind)
{
    try {
        Reply* node = nullptr;
        if (task->parent != nullptr) {
            auto& siblings = static_cast<Reply*>(task->parent->obj)->elements;
            if (siblings.size() != static_cast<std::size_t>(task->idx)) {
                return nullptr;  // not the next element in order: refuse rather than misplace it
            }
            node = &siblings.emplace_back();
        } else {
            node = new Reply;
        }
        node->kind = kind;
        return node;
    } catch (...) {
        return nullptr;
    }
}

// A root that could not be filled in is not yet known to hiredis: free it here.
void* abandon(const redisReadTask* task, Reply* node)
{
    if (task->parent == nullptr) {
        delete node;
    }
    return nullptr;
}

Reply::Kind kind_of(int type)
{
    switch (type) {
        case REDIS_REPLY_STATUS: return Reply::Kind::Status;
        case REDIS_REPLY_ERROR: return Reply::Kind::Error;
        default: return Reply::Kind::String;
    }
}

void* create_string(const redisReadTask* task, char* text, size_t length)
{
    Reply* node = place(task, kind_of(task->type));
    if (node == nullptr) {
        return nullptr;
    }
    try {
        node->text.assign(text, length);
        return node;
    } catch (...) {
        return abandon(task, node);
    }
}

void* create_array(const redisReadTask* task, int elements)
{
    Reply* node = place(task, Reply::Kind::Array);
    if (node == nullptr) {
        return nullptr;
    }
    try {
        node->elements.reserve(std::min(static_cast<std::size_t>(elements), max_reserved_elements));
        return node;
    } catch (...) {
        return abandon(task, node);
    }
}

void* create_integer(const redisReadTask* task, long long value)
{
    Reply* node = place(task, Reply::Kind::Integer);
    if (node != nullptr) {
        node->integer = value;
    }
    return node;
}

void* create_nil(const redisReadTask* task) { return place(task, Reply::Kind::Nil); }

void free_object(void* root) { delete static_cast<Reply*>(root); }

redisReplyObjectFunctions reply_functions = {create_string, create_array, create_integer, create_nil, free_object};

}  // namespace

void ReplyReader::Free::operator()(redisReader* reader) const { redisReaderFree(reader); }

ReplyReader::ReplyReader() { reset(); }

ReplyReader::~ReplyReader() = default;

void ReplyReader::reset()
{
    reader_.reset(redisReaderCreateWithFunctions(&reply_functions));
    if (!reader_) {
        throw std::bad_alloc();
    }
}

bool ReplyReader::holds_unread() const { return reader_->pos < reader_->len; }

void ReplyReader::feed(const char* data, std::size_t size)
{
    if (redisReaderFeed(reader_.get(), data, size) != REDIS_OK) {
        throw StoreError(std::string("Redis reply unreadable: ") + reader_->errstr);
    }
}

std::optional<Reply> ReplyReader::next()
{
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        throw StoreError(std::string("Redis reply unreadable: ") + reader_->errstr);
    }
    if (raw == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<Reply> root(static_cast<Reply*>(raw));
    return std::move(*root);
}

}  // namespace quillmarsh::redis
