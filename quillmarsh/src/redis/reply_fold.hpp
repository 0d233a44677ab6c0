#pragma once
// What a reply's elements go into as the reader parses them: a fold sees each element once, in
// the order of the bytes, and keeps only what its caller asked for, never the reply as a tree.
//
// An event that throws ends the reading there: the rest of the reply is never read and the
// connection it came over must close. A reply whose root is of another shape than the fold takes
// is refused by finish() instead, once the reply is complete, so that the connection stays usable.

#include "quillmarsh/redis/reply.hpp"

#include <cstddef>
#include <string_view>

namespace quillmarsh::redis {

// Where an element sits: depth 0 is the reply itself, 1 an element of it, and so on; index is
// its position in its array (0 for the reply itself).
struct ReplyPlace {
    int depth = 0;
    std::size_t index = 0;
};

class ReplyFold {
public:
    virtual ~ReplyFold() = default;

    // A bulk string, a status or a nested error (an error reply itself never reaches a fold).
    virtual void text(ReplyPlace at, Reply::Kind kind, std::string_view text) = 0;
    virtual void integer(ReplyPlace at, long long value) = 0;
    virtual void nil(ReplyPlace at) = 0;
    // An array of `elements` elements, which follow as the next events one level deeper.
    virtual void array(ReplyPlace at, std::size_t elements) = 0;

    // The reply is complete. Throws StoreError when its root was of another shape; charges what
    // is still gathered.
    virtual void finish() {}
};

}  // namespace quillmarsh::redis
