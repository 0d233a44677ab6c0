#include "reply_reader.hpp"

#include "quillmarsh/redis/store_error.hpp"

#include <hiredis/read.h>

#include <new>

namespace quillmarsh::redis {
namespace {

// hiredis calls these as it parses. A nested element lives inside its parent's elements, which
// are sized up front, so its address stays valid; only the root is allocated on its own. No
// exception may cross into hiredis: a failed allocation returns nullptr, which hiredis reports.

Reply* place(const redisReadTask* task, Reply::Kind kind)
{
    try {
        Reply* node = nullptr;
        if (task->parent != nullptr) {
            node = &static_cast<Reply*>(task->parent->obj)->elements[static_cast<std::size_t>(task->idx)];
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
        node->elements.resize(static_cast<std::size_t>(elements));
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

void* create_nil(const redisReadTask* task)
{
    return place(task, Reply::Kind::Nil);
}

void free_object(void* root)
{
    delete static_cast<Reply*>(root);
}

redisReplyObjectFunctions reply_functions = {create_string, create_array, create_integer, create_nil, free_object};

}  // namespace

void ReplyReader::Free::operator()(redisReader* reader) const
{
    redisReaderFree(reader);
}

ReplyReader::ReplyReader()
{
    reset();
}

ReplyReader::~ReplyReader() = default;

void ReplyReader::reset()
{
    reader_.reset(redisReaderCreateWithFunctions(&reply_functions));
    if (!reader_) {
        throw std::bad_alloc();
    }
}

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
