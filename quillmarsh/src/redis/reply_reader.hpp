#pragma once
// hiredis's RESP reader, building our Reply tree directly instead of hiredis's own reply objects.

#include "quillmarsh/redis/reply.hpp"

#include <cstddef>
#include <memory>
#include <optional>

struct redisReader;

namespace quillmarsh::redis {

class ReplyReader {
public:
    ReplyReader();
    ~ReplyReader();
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;

    // Both throw StoreError on a protocol error; the reader is unusable afterwards until reset().
    void feed(const char* data, std::size_t size);
    std::optional<Reply> next();

    // Bytes fed and not yet taken by next(): after a complete reply, bytes nobody asked for.
    bool holds_unread() const;

    // Forgets any partly read reply (after a reconnection).
    void reset();

private:
    struct Free {
        void operator()(redisReader* reader) const;
    };
    std::unique_ptr<redisReader, Free> reader_;
};

}  // namespace quillmarsh::redis
