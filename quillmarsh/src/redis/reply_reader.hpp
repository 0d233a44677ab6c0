#pragma once
// hiredis's RESP reader, with reply functions of our own that hand each element to a ReplyFold as
// it is parsed: no reply tree is built, hiredis's or ours. Sans I/O: bytes in, fold events out.

#include "reply_fold.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

struct redisReader;

namespace quillmarsh::redis {

// A complete reply: the store's error text when it was an error reply.
struct ReplyEnd {
    std::optional<std::string> error;
};

class ReplyReader {
public:
    ReplyReader();
    ~ReplyReader();
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;

    // feed() throws StoreError on a protocol error. next() parses what was fed into `fold`, which
    // the reply in progress keeps until it is complete; it throws StoreError on a protocol error
    // and whatever a fold event threw. After a throw the reader is unusable until reset().
    void feed(const char* data, std::size_t size);
    std::optional<ReplyEnd> next(ReplyFold& fold);

    // Bytes fed and not yet parsed: after a complete reply, bytes nobody asked for.
    bool holds_unread() const;
    // The bytes hiredis's buffer takes (the partly parsed element and what follows it).
    std::size_t buffered_capacity() const;

    // Forgets any partly read reply (after a reconnection). A reader fed nothing since it was made
    // or last reset has nothing to forget and is kept.
    void reset();

    struct State;  // what the reply functions reach through hiredis's private data

private:
    void renew();  // a new hiredis reader and a blank state

    struct Free {
        void operator()(redisReader* reader) const;
    };
    std::unique_ptr<redisReader, Free> reader_;
    std::unique_ptr<State> state_;
    bool fed_ = false;  // since made or reset
};

}  // namespace quillmarsh::redis
