/*
 * Sends Redis commands in batches over one blocking connection. append queues a command and, once
 * the batch is full, has read_pending_replies fetch a reply for each one waiting. Refused commands
 * are just counted there; flush reads what is left and turns the count into a SeedError. A caller
 * must therefore finish with flush, because the destructor neither sends queued commands nor
 * reports refusals.
 */
#include "redis_pipeline.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <variant>

namespace quillmarsh::seed {
namespace {

// Limits the connection attempt; no limit for later reads is set here.
constexpr timeval connect_timeout{5, 0};

redisContext* open_context(const redis::StoreClient& target)
{
    if (const auto* tcp = std::get_if<redis::TcpEndpoint>(&target.endpoint)) {
        return redisConnectWithTimeout(tcp->host.c_str(), tcp->port, connect_timeout);
    }
    const auto& unix_socket = std::get<redis::UnixEndpoint>(target.endpoint);
    return redisConnectUnixWithTimeout(unix_socket.path.c_str(), connect_timeout);
}

struct ReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

}  // namespace

void RedisPipeline::ContextFree::operator()(redisContext* context) const { redisFree(context); }

RedisPipeline::RedisPipeline(const redis::StoreClient& target, std::size_t batch)
    : context_(open_context(target)), batch_(std::max<std::size_t>(batch, 1))
{
    if (!context_) {
        throw SeedError("cannot allocate a Redis connection");
    }
    // hiredis returns a context for a failed connection too, with the reason in errstr; a null one
    // means it could not be allocated.
    if (context_->err != 0) {
        throw SeedError("cannot connect to Redis at " + redis::describe_endpoint(target) + ": " + context_->errstr);
    }
    if (target.password) {
        std::vector<std::string> auth{"AUTH"};
        if (target.username) {
            auth.push_back(*target.username);
        }
        auth.push_back(*target.password);
        run_now(auth);
    }
    // A new connection starts on database 0, so SELECT is needed just for the others.
    if (target.database != 0) {
        run_now({"SELECT", std::to_string(target.database)});
    }
}

RedisPipeline::~RedisPipeline() = default;

void RedisPipeline::append(const std::vector<std::string>& argv)
{
    // Passing lengths beside the pointers lets an argument hold spaces or zero bytes.
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    pointers.reserve(argv.size());
    lengths.reserve(argv.size());
    for (const auto& arg : argv) {
        pointers.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    if (redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), pointers.data(), lengths.data())
        != REDIS_OK) {
        throw SeedError(std::string("cannot queue a Redis command: ") + context_->errstr);
    }
    ++pending_;
    ++sent_;
    if (pending_ >= batch_) {
        read_pending_replies();
    }
}

void RedisPipeline::flush()
{
    read_pending_replies();
    // The count is not reset, so after one refusal each later flush throws as well.
    if (refused_ != 0) {
        throw SeedError("Redis refused " + std::to_string(refused_) + " of " + std::to_string(sent_)
                        + " commands; the first refusal: " + first_refusal_);
    }
}

// AUTH and SELECT must have succeeded before anything else is worth sending.
void RedisPipeline::run_now(const std::vector<std::string>& argv)
{
    append(argv);
    flush();
}

void RedisPipeline::read_pending_replies()
{
    for (; pending_ > 0; --pending_) {
        void* raw = nullptr;
        // The first read of a batch also writes the queued commands to the socket.
        if (redisGetReply(context_.get(), &raw) != REDIS_OK) {
            throw SeedError(std::string("lost the Redis connection: ") + context_->errstr);
        }
        const ReplyPtr reply(static_cast<redisReply*>(raw));
        if (reply && reply->type == REDIS_REPLY_ERROR) {
            // Keeps the text of the first refusal, as later ones are often its consequences.
            if (refused_++ == 0) {
                first_refusal_.assign(reply->str, reply->len);
            }
        }
    }
}

}  // namespace quillmarsh::seed
