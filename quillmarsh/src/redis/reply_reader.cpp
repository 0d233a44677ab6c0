#include "reply_reader.hpp"

#include "quillmarsh/redis/store_error.hpp"

#include <hiredis/read.h>
#include <hiredis/sds.h>

#include <new>
#include <string_view>
#include <utility>

namespace quillmarsh::redis {

struct ReplyReader::State {
    ReplyFold* fold = nullptr;
    std::optional<std::string> error_reply;
    std::exception_ptr failure;  // what a fold event threw, rethrown once hiredis has given up
};

namespace {

// hiredis wants an object for every element: the parent of the next ones, and the root handed back
// when the reply is complete. Nothing is built, so every element is the same token.
char element_token;
void* token() { return &element_token; }

ReplyReader::State& state_of(const redisReadTask* task) { return *static_cast<ReplyReader::State*>(task->privdata); }

ReplyPlace place_of(const redisReadTask* task)
{
    ReplyPlace at;
    for (const redisReadTask* parent = task->parent; parent != nullptr; parent = parent->parent) {
        ++at.depth;
    }
    at.index = at.depth == 0 ? 0 : static_cast<std::size_t>(task->idx);
    return at;
}

// No exception may cross into hiredis: a fold's is kept and hiredis is told to stop (nullptr,
// which it reports as its own error).
template <typename Event>
void* hand_to_fold(const redisReadTask* task, Event event)
{
    ReplyReader::State& state = state_of(task);
    try {
        event(*state.fold, place_of(task));
        return token();
    } catch (...) {
        state.failure = std::current_exception();
        return nullptr;
    }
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
    if (task->parent == nullptr && task->type == REDIS_REPLY_ERROR) {
        ReplyReader::State& state = state_of(task);
        try {
            state.error_reply.emplace(text, length);
            return token();
        } catch (...) {
            state.failure = std::current_exception();
            return nullptr;
        }
    }
    return hand_to_fold(task, [&](ReplyFold& fold, ReplyPlace at) {
        fold.text(at, kind_of(task->type), std::string_view(text, length));
    });
}

void* create_array(const redisReadTask* task, int elements)
{
    // hiredis reads a declared length of -1 as nil; nothing else below 0 reaches here.
    const std::size_t count = elements < 0 ? 0 : static_cast<std::size_t>(elements);
    return hand_to_fold(task, [&](ReplyFold& fold, ReplyPlace at) { fold.array(at, count); });
}

void* create_integer(const redisReadTask* task, long long value)
{
    return hand_to_fold(task, [&](ReplyFold& fold, ReplyPlace at) { fold.integer(at, value); });
}

void* create_nil(const redisReadTask* task)
{
    return hand_to_fold(task, [&](ReplyFold& fold, ReplyPlace at) { fold.nil(at); });
}

void free_object(void*) {}

redisReplyObjectFunctions reply_functions = {create_string, create_array, create_integer, create_nil, free_object};

[[noreturn]] void unreadable(const redisReader& reader)
{
    throw StoreError(std::string("Redis reply unreadable: ") + reader.errstr);
}

}  // namespace

void ReplyReader::Free::operator()(redisReader* reader) const { redisReaderFree(reader); }

ReplyReader::ReplyReader() : state_(std::make_unique<State>()) { renew(); }

ReplyReader::~ReplyReader() = default;

void ReplyReader::reset()
{
    if (fed_) {
        renew();
    }
}

void ReplyReader::renew()
{
    reader_.reset(redisReaderCreateWithFunctions(&reply_functions));
    if (!reader_) {
        throw std::bad_alloc();
    }
    *state_ = State{};
    reader_->privdata = state_.get();
    fed_ = false;
}

bool ReplyReader::holds_unread() const { return reader_->pos < reader_->len; }

std::size_t ReplyReader::buffered_capacity() const { return reader_->buf == nullptr ? 0 : sdsalloc(reader_->buf); }

void ReplyReader::feed(const char* data, std::size_t size)
{
    fed_ = true;
    if (redisReaderFeed(reader_.get(), data, size) != REDIS_OK) {
        unreadable(*reader_);
    }
}

std::optional<ReplyEnd> ReplyReader::next(ReplyFold& fold)
{
    state_->fold = &fold;
    void* root = nullptr;
    const int status = redisReaderGetReply(reader_.get(), &root);
    if (state_->failure) {
        std::rethrow_exception(std::exchange(state_->failure, nullptr));
    }
    if (status != REDIS_OK) {
        unreadable(*reader_);
    }
    if (root == nullptr) {
        return std::nullopt;
    }
    return ReplyEnd{std::exchange(state_->error_reply, std::nullopt)};
}

}  // namespace quillmarsh::redis
